// The pre-flight's part about release mode: it follows development mode
// once the firmware is verified and seen to boot, and its burns come in the
// order the chip's table gives, each read back, with a boot watched before
// Secure Download Mode and after it.

#include "core/board/burn_sequence.h"
#include "core/board/release_mode.h"
#include "core/chip_profiles.h"
#include "core/firmware/flashing.h"
#include "core/board/key_files.h"
#include "core/operations/preflight.h"
#include "core/proof/verify.h"
#include "core/records/board_ledger.h"

namespace skarvel::preflight {

namespace {

const QString RELEASE = QStringLiteral("Release mode");

}  // namespace

// The board as development mode leaves it: the key burned and protected,
// encryption on with its first counter bit.
EfuseState developed(const EfuseState& state) {
    EfuseState after = state;
    after.key_protected = true;
    after.key_purpose = after.needs_purpose || after.key_purpose;
    if (!after.encryption_on()) {
        for (int bit = 0; bit < after.crypt_count_width; ++bit) {
            if ((after.crypt_count & (1u << bit)) == 0) {
                after.crypt_count |= 1u << bit;
                break;
            }
        }
    }
    return after;
}

// Whether the ledger records release mode's burns as begun on this board;
// a failed check where the ledger cannot say.
bool Preflight::release_cut_short() {
    if (context_.ledger == nullptr || !plan_.board || ledger_mac(plan_.board->mac).isEmpty()) {
        return false;
    }
    QString error;
    const QList<OperationRecord> history =
        context_.ledger->history(ledger_mac(plan_.board->mac), &error);
    if (!error.isEmpty()) {
        // Whether a release was cut short is not known: never taken as no.
        check(QStringLiteral("Device ledger"),
              QStringLiteral("The ledger could not be read (%1), so whether release mode was "
                             "begun on this board is not known: nothing was done.")
                  .arg(error));
        return false;
    }
    for (const OperationRecord& record : history) {
        if (record.proof == QLatin1String(write_proof::RELEASE_STARTED)) {
            return true;
        }
    }
    return false;
}

// Release mode needs a proof first: firmware written, verified and seen to
// boot. Everything its burns need is checked here, before any burn.
bool Preflight::check_release_gate(bool with_images, bool prepared) {
    if (!params_.release) {
        return true;
    }
    QString problem;
    if (!with_images) {
        problem = QStringLiteral("Release mode is burned only after firmware was written, "
                                 "verified and seen to boot, and Burn Key to Efuse writes none: "
                                 "nothing was burned. Use Flash & Encrypt or the full process "
                                 "with release mode, or Release Mode on a board already "
                                 "prepared.");
    } else if (!params_.boot_watch) {
        problem = QStringLiteral("Release mode waits until the board was seen to boot, and the "
                                 "boot watch is off: nothing was done. Leave the boot watch on.");
    } else if (plan_.board) {
        // Some release eFuses are only for some revisions of the chip.
        for (const ReleaseBurn& burn : release_set(plan_.chip).burns) {
            if (burn.since && chip_has_efuse(plan_.chip, burn.efuse)) {
                read_chip_revision();
                break;
            }
        }
        problem = release_steps(prepared ? *plan_.board : developed(*plan_.board), params_.port,
                                params_.uart_disable, cut_short_)
                      .refusal;
    }
    check(RELEASE, problem,
          QStringLiteral("after the firmware is verified and seen to boot"));
    return problem.isEmpty();
}

// After the development-mode steps (the write, its proof, the boot seen):
// the release burns, a boot watched, Secure Download Mode (or disabling
// download mode, where asked for: `guards` holds it), and a boot watched
// again.
void Preflight::plan_release(const EfuseState& after, const QList<PlanStep>& guards) {
    ReleaseSteps release = release_steps(after, params_.port, params_.uart_disable, cut_short_);
    for (const QString& note : release.notes) {
        plan_.notes << note;
        log_line(options_, QStringLiteral("Note: %1").arg(note));
    }
    plan_.steps << release.burns;
    QList<PlanStep> last = guards;
    if (release.secure_download) {
        last << *release.secure_download;
    }
    if (release.burns.isEmpty() && last.isEmpty()) {
        return;
    }
    // The release eFuses must not have changed how the board boots: it is
    // seen to boot with them, and before the last burn takes its serial
    // reads away.
    PlanStep restart = restart_step(plan_.chip, params_.port);
    restart.title = QStringLiteral("Restart the board with its release eFuses");
    plan_.steps << restart;
    PlanStep before{StepKind::WatchBoot, last.isEmpty()
                                             ? QStringLiteral("Watch the board boot in release mode")
                                             : QStringLiteral("Watch the board boot before the "
                                                              "last burn")};
    before.condition = QStringLiteral("a board that does not boot now must not be locked");
    plan_.steps << before;
    plan_.steps << last;
    if (release.secure_download) {
        PlanStep locked = restart_step(plan_.chip, params_.port, true);
        locked.title = QStringLiteral("Restart the board in Secure Download Mode");
        plan_.steps << locked;
        PlanStep after_watch{StepKind::WatchBoot,
                             QStringLiteral("Watch the board boot in Secure Download Mode")};
        after_watch.condition = QStringLiteral("the board is done only once it boots in release "
                                               "mode");
        plan_.steps << after_watch;
    }
}

void Preflight::plan_release_of_prepared() {
    const EfuseState& state = *plan_.board;
    params_.release = true;
    const ReleaseProgress progress = release_progress(state);
    if (board_mode(state) == QLatin1String("release")) {
        if (!params_.boot_watch) {
            plan_.skip = QStringLiteral("the board is in release mode already: nothing to do");
            return;
        }
        // Nothing to burn, but a release cut short after its last burn was
        // never seen to boot: the board is done only once it is.
        PlanStep restart = restart_step(plan_.chip, params_.port, state.secure_download);
        restart.title = QStringLiteral("Restart the board in release mode");
        plan_.steps << restart;
        PlanStep watch{StepKind::WatchBoot, QStringLiteral("Watch the board boot in release mode")};
        watch.condition = QStringLiteral("the board is done only once it boots in release mode");
        plan_.steps << watch;
        plan_.steps << read_state_step(QLatin1String(END_STATE_READ));
        return;
    }
    if (state.secure_download) {
        // Its counter short of its maximum, and nothing can be burned.
        check(QStringLiteral("Board state"), QLatin1String(SECURE_DOWNLOAD_NO_BURN),
              state.describe().join(QStringLiteral("; ")));
        return;
    }
    QString refusal;
    cut_short_ = state.phase() == BoardPhase::Disabled && release_cut_short();
    if (!plan_.go()) {
        return;  // the ledger could not say
    }
    if (state.phase() != BoardPhase::Encrypted && !cut_short_) {
        refusal = QStringLiteral("Release mode follows development mode, and this board is not "
                                 "in it (%1): nothing was done. Prepare it with the full process "
                                 "or Flash & Encrypt first, or with release mode in one go.")
                      .arg(state.describe().join(QStringLiteral("; ")));
    } else {
        refusal = key_file_problem(plan_.key_file, plan_.chip);
    }
    check(QStringLiteral("Board state"), refusal, state.describe().join(QStringLiteral("; ")));
    if (!refusal.isEmpty() || !check_release_gate(true, true) || !check_protections_gate(true)) {
        return;
    }
    // Encrypted writes may already be refused (a release begun before):
    // the flash is read, never written, so what is there is proven as is.
    const auto flash = read_back(QStringLiteral("shows whether the images are on it"));
    if (!flash) {
        return;
    }
    if (!flash->key_matches()) {
        check(QStringLiteral("Board's key"),
              QStringLiteral("The board's flash does not decrypt with %1 (it holds %2): nothing "
                             "was burned. Release mode locks a board to the key it has: give "
                             "the key its firmware was encrypted with.")
                  .arg(plan_.key_file, plan_.flash_content));
        return;
    }
    PlanStep verify = verify_step(plan_.chip, params_.port, plan_.key_file, flash_images(images_));
    verify.condition = QStringLiteral("the board is locked only to firmware proven to be on it");
    plan_.steps << verify;
    // A counter left even reads the flash as plaintext: such a board boots
    // again only once the counter is finished, and is watched then.
    if (!cut_short_) {
        plan_.steps << restart_step(plan_.chip, params_.port);
        PlanStep watch{StepKind::WatchBoot, QStringLiteral("Watch the board boot")};
        watch.condition = QStringLiteral("a board that does not boot must not be locked");
        plan_.steps << watch;
    }
    QList<PlanStep> guards =
        protection_steps(state, params_.port, Protections{params_.uart_disable, false});
    plan_release(state, guards);
    if (!params_.uart_disable) {
        plan_.steps << read_state_step(QLatin1String(END_STATE_READ));
    }
}

}  // namespace skarvel::preflight
