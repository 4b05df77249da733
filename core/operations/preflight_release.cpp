// The pre-flight's part about release mode: it follows development mode
// once the firmware is verified and seen to boot, and its burns come in the
// order the chip's table gives, each read back, with a boot watched before
// Secure Download Mode and after it.

#include "core/board/burn_sequence.h"
#include "core/board/release_mode.h"
#include "core/chip_profiles.h"
#include "core/firmware/flashing.h"
#include "core/operations/preflight.h"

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

// Release mode needs a proof first: firmware written, verified and seen to
// boot. Everything its burns need is checked here, before any burn.
bool Preflight::check_release_gate(bool with_images) {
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
        problem = release_steps(developed(*plan_.board), params_.port, params_.uart_disable).refusal;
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
    ReleaseSteps release = release_steps(after, params_.port, params_.uart_disable);
    for (const QString& note : release.notes) {
        plan_.notes << note;
        log_line(options_, QStringLiteral("Note: %1").arg(note));
    }
    plan_.steps << release.burns;
    QList<PlanStep> last = guards;
    if (release.secure_download) {
        last << *release.secure_download;
    }
    if (last.isEmpty()) {
        return;
    }
    // The release eFuses may not have changed how the board boots: it is
    // seen to boot before the last burn takes its serial reads away.
    plan_.steps << restart_step(plan_.chip, params_.port);
    PlanStep before{StepKind::WatchBoot,
                    QStringLiteral("Watch the board boot before the last burn")};
    before.condition = QStringLiteral("a board that does not boot now must not be locked");
    plan_.steps << before;
    plan_.steps << last;
    if (release.secure_download) {
        plan_.steps << restart_step(plan_.chip, params_.port, true);
        PlanStep after_watch{StepKind::WatchBoot,
                             QStringLiteral("Watch the board boot in Secure Download Mode")};
        after_watch.condition = QStringLiteral("the board is done only once it boots in release "
                                               "mode");
        plan_.steps << after_watch;
    }
}

}  // namespace skarvel::preflight
