#pragma once

// The eFuse burns that put a board into flash encryption, in the order that
// never leaves it stranded: the key, then (classic ESP32) FLASH_CRYPT_CONFIG,
// then the crypt counter, then the protections asked for. A board
// interrupted before its counter still takes encrypted writes, so Skarvel
// can finish it later.
//
// Every burn is irreversible. After a burn that did not report success
// (the tool died, timed out, printed what cannot be read, or refused), the
// eFuses are read again and the sequence goes on from what is on the chip.

#include <QList>
#include <QString>

#include "core/board/efuse_state.h"
#include "core/engine_options.h"
#include "core/tools/plan_step.h"

namespace skarvel {

// An espefuse command line that burns on `port` without asking:
// "--chip C -p P --do-not-confirm" and `tail`.
inline QStringList espefuse_burn_args(const QString& chip, const QString& port,
                                      const QStringList& tail) {
    return QStringList{QStringLiteral("--chip"), chip, QStringLiteral("-p"), port,
                       QStringLiteral("--do-not-confirm")} +
           tail;
}

// The steps that take a board from `state` to flash encryption on, or why
// it must not be touched (then `steps` is left alone). `key_file` is the key
// to burn into a board that has none (its SHA-256 names it in the plan).
// With `defer_counter` the counter step is left out for the caller to place
// after it has proven the burned key (a half-burned board and firmware at
// hand). Encryption already on is no step at all, and no refusal.
QString encryption_burn_steps(const EfuseState& state, const QString& key_file,
                              const QString& port, bool defer_counter, QList<PlanStep>* steps);

// The counter step alone (for a caller that deferred it).
PlanStep counter_step(const EfuseState& state, const QString& port);

// The protection steps asked for, JTAG first: every tool run resets the chip,
// and once download mode is disabled no later run can reach it. Protections
// already burned are left out.
QList<PlanStep> protection_steps(const EfuseState& state, const QString& port,
                                 Protections protections);

// Why the board's state stops a burn sequence (a key switched off on
// purpose, a key burned only in part, anything Skarvel does not know how to
// finish), in words a user can act on; empty when it may go on.
QString burn_refusal(const EfuseState& state);

// Why nothing can be burned on a board in Secure Download Mode.
inline constexpr const char* SECURE_DOWNLOAD_NO_BURN =
    "This board is in Secure Download Mode: its eFuses can no longer be read or burned over "
    "serial. Nothing was burned.";

// Runs burn steps against one board, keeping track of what is on the chip.
class BurnRunner {
  public:
    BurnRunner(const QString& port, const EngineOptions& options, const EfuseState& planned);

    // Runs one burn step. Before the first one, the board is read again and
    // must be the one that was planned (same MAC, same state). Returns an
    // empty text when the step's effect is on the chip (burned now, or
    // already there), else what went wrong and what the chip holds.
    QString run(const PlanStep& step);

    // The state as last read or as the burns since then left it.
    const EfuseState& current() const { return current_; }

    // The board was let go between burns (restarted into its firmware, its
    // boot watched): before the next burn it is read again and must still
    // be the same board.
    void board_left() { left_ = rechecked_; }

  private:
    QString recheck();
    QString burn_with_readback(const PlanStep& step);
    StateRead read_again();

    QString port_;
    EngineOptions options_;
    EfuseState planned_;
    EfuseState current_;
    bool rechecked_ = false;
    bool left_ = false;  // let go since the last burn
};

// Whether a step's effect is in `state`.
bool burn_landed(const PlanStep& step, const EfuseState& state);

}  // namespace skarvel
