#pragma once

// The pre-flight's working parts, shared by its source files: the checks
// and the plan of reads, burns and writes (preflight.cpp), and the proof of
// what is written (preflight_proof.cpp). Internal to core/operations/.

#include <QList>
#include <optional>

#include "core/chip_profiles.h"
#include "core/engine_options.h"
#include "core/firmware/flashing.h"
#include "core/firmware/image_check.h"
#include "core/operations/operation.h"
#include "core/operations/plan.h"
#include "core/proof/readback.h"

namespace skarvel::preflight {

EngineOptions engine_of(const OperationParams& params, const OperationContext& context);
// The baud every run on the board is given; empty where the checks refuse it.
QString link_baud(const OperationParams& params);

// Why a run that changed the board reads its state last.
inline constexpr char END_STATE_READ[] =
    "the record keeps what the run left on the chip, read from it";

QList<FlashImage> flash_images(const QList<ImageFacts>& facts);

// The board as development mode leaves it (preflight_release.cpp).
EfuseState developed(const EfuseState& state);

class Preflight {
  public:
    Preflight(const QString& operation, const OperationParams& params,
              const OperationContext& context)
        : params_(params), context_(context), options_(engine_of(params, context)) {
        plan_.operation = operation;
        // The full process is logged in four stages: key, burn, copies, flash.
        plan_.stages = operation == QLatin1String("full") ? 4 : 0;
        plan_.port = params.port;
        plan_.chip = tool_chip_id(params.chip);
        plan_.baud = options_.baud;
    }

    Plan build();

  private:
    // A check and its verdict, logged as it is made.
    void check(const QString& name, const QString& problem, const QString& fine = {}) {
        const PlanCheck made{name, problem.isEmpty(), problem.isEmpty() ? fine : problem};
        plan_.checks << made;
        log_line(options_, QStringLiteral("%1 %2: %3")
                               .arg(made.passed ? QStringLiteral("Check OK:")
                                                : QStringLiteral("ERROR:"),
                                    made.name, made.detail));
    }
    bool is(std::initializer_list<const char*> names) const { return operation_in(plan_.operation, names); }

    void check_tools();
    void check_firmware();
    void check_partition_table();
    void check_copy_folders();
    void check_key();
    bool read_board();
    void check_board_flash();
    void check_prepared();
    void plan_steps();
    void plan_erase();
    void plan_burns(bool prove_with_images);
    void plan_copies();
    // The proof of what is written (preflight_proof.cpp).
    void plan_write(WriteMode mode, const QString& section,
                    const std::optional<PlanStep>& counter = std::nullopt, int stage = 0);
    bool check_verifiable();
    bool check_secure_flash_size();
    std::optional<FlashCheck> read_back(const QString& why);
    void check_copies_key();
    bool check_board_key(bool copies);
    void plan_pre_encrypted();
    void plan_key_burn_protections();
    bool check_protections_gate(bool with_images);
    void read_chip_revision();
    // Release mode (preflight_release.cpp).
    // `prepared`: the board is released as it is (Release Mode), not as the
    // development-mode steps before would leave it.
    bool check_release_gate(bool with_images, bool prepared = false);
    void plan_release(const EfuseState& after, const QList<PlanStep>& guards);
    // The ledger records release mode's burns as begun on this board.
    bool release_cut_short();
    // Release Mode on a board already in development mode: its flash
    // verified against the images, a boot watched, then the release burns.
    void plan_release_of_prepared();
    // The ledger's part (preflight_ledger.cpp).
    // The board's MAC as the ledger keeps it: read, or, in Secure Download
    // Mode, named (params.board_mac); empty with a failed check where a MAC
    // named is no MAC or another board's.
    QString board_mac();
    bool choose_board_key();
    void skip_without_key();
    void check_ledger_key();
    void check_ledger_writable();
    void check_key_in_boards();
    // A key file the ledger knows in other boards, about to be burned into
    // this one: refused unless shared on purpose, and named before the burn.
    void check_key_in_other_boards();

    OperationParams params_;  // a copy: a key per board sets its key file
    const OperationContext& context_;
    EngineOptions options_;
    Plan plan_;
    QList<ImageFacts> images_;
    // A board of a run of many whose last write is not known to have ended:
    // the full process writes it again as Flash & Encrypt would.
    bool unfinished_write_ = false;
    // A key per board: the board carries a key and this station has no file
    // for it; said only where the board is not skipped.
    QString missing_key_;
    bool cut_short_ = false;  // a release cut short is being finished
    QString secure_flash_size_;  // "4MB": the size a Secure Download Mode ROM is told
};

}  // namespace skarvel::preflight
