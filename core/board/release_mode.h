#pragma once

// Release mode on one board: what of the chip's release set (chip_release.h)
// its eFuses already hold, and the burns that finish it. Reads and plans
// only; the burns run as any other (BurnRunner).

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/board/efuse_state.h"
#include "core/chip_release.h"
#include "core/tools/plan_step.h"

namespace skarvel {

// The release eFuses from a summary's JSON entries (own names as keys).
void read_release_entries(const QJsonObject& entries, EfuseState* state);

struct ReleaseProgress {
    bool counter = false;            // the counter is not at its maximum yet
    QList<ReleaseBurn> burns;        // release eFuses still to burn
    QList<ReleaseProtect> protects;  // write-protects still to burn
    bool secure_download = false;    // Secure Download Mode still to burn
    QStringList unknown;             // release eFuses that could not be read
    QStringList skipped;             // in words: left out for this chip's revision
    // Something of release mode is on the chip (beyond what development
    // mode may hold: the key, one counter bit, the protections).
    bool started = false;
    bool done() const;
};

ReleaseProgress release_progress(const EfuseState& state);

// The steps that finish release mode on `state`, in their safe order: the
// counter and every release eFuse in one burn, then the write-protects, then
// Secure Download Mode (not where `download_disable_last`: disabling
// download mode, asked for besides, takes its place, and the caller plans
// it). Empty `refusal` when they may be planned.
struct ReleaseSteps {
    QList<PlanStep> burns;  // BurnRelease, ProtectRelease
    std::optional<PlanStep> secure_download;
    QStringList notes;
    QString refusal;
};
// `cut_short`: the ledger records release mode's burns as begun on this
// board, so a counter at an even count is a release cut short, finished to
// its maximum, never encryption switched off on purpose.
ReleaseSteps release_steps(const EfuseState& state, const QString& port,
                           bool download_disable_last, bool cut_short = false);

// The board's mode for the ledger: "development" (encryption on, nothing of
// release mode), "release", "release, NOT finished"; empty without
// encryption.
QString board_mode(const EfuseState& state);

// "release mode" lines for EfuseState::describe(); empty for a board in
// which nothing of release mode is.
QStringList describe_release(const EfuseState& state);

}  // namespace skarvel
