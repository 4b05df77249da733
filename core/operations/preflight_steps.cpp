// The pre-flight's steps, made once every check has passed: the offline
// copies, the burns with the write and its proof, the erase, and which of
// them each operation runs.

#include "core/board/burn_sequence.h"
#include "core/board/key_files.h"
#include "core/board/release_mode.h"
#include "core/chip_profiles.h"
#include "core/firmware/offline_encryption.h"
#include "core/operations/preflight.h"
#include "core/proof/erase.h"

namespace skarvel::preflight {

void Preflight::plan_copies() {
    bool first = true;
    for (const ImageFacts& image : images_) {
        // Named as the copies have always been logged.
        const QString label = image.kind == ImageFacts::Kind::PartitionTable
                                  ? QStringLiteral("Partition Table")
                                  : image.label;
        PlanStep step =
            encrypt_step(plan_.chip, plan_.key_file, FlashImage{image.address, image.path, label},
                         plan_.copies_subfolder.isEmpty()
                             ? QString()
                             : board_copy_name(image.path, plan_.copies_subfolder).value_or(QString()));
        if (first && is({"full"})) {
            step.section = QStringLiteral("STEP 3/4: CREATE OFFLINE .enc.bin BACKUPS");
            step.stage = 3;
        }
        first = false;
        plan_.steps << step;
    }
}

// The burns, the write and its proof for the operations that end with
// encryption on: burn_key (no images), encrypt_flash and full.
void Preflight::plan_burns(bool with_images) {
    const EfuseState& state = *plan_.board;
    const BoardPhase phase = state.phase();
    const Protections protections{params_.uart_disable, params_.jtag_disable};
    if (!check_release_gate(with_images)) {
        return;
    }
    if (phase == BoardPhase::Encrypted && is({"burn_key"}) && !state.config_needed()) {
        plan_key_burn_protections();
        return;
    }
    QString refusal = burn_refusal(state);
    if (refusal.isEmpty() && phase == BoardPhase::Encrypted && is({"full"}) &&
        !unfinished_write_) {
        refusal = QStringLiteral("This board already has a flash-encryption key and encryption "
                                 "is on: nothing was done. To write new firmware to it, use "
                                 "Flash & Encrypt.");
    }
    if (refusal.isEmpty() && phase == BoardPhase::HalfBurned && plan_.new_key) {
        refusal = QStringLiteral("This board's key is already burned (encryption is not on yet), "
                                 "so it cannot be the new key %1: nothing was done. Give the key "
                                 "file that was burned into it.")
                      .arg(plan_.key_file);
    }
    // The key file burns a board without a key, proves the burned key before
    // a half-burned board is finished with firmware, verifies what is written
    // and checks the flash before protections.
    const bool key_used = phase == BoardPhase::Fresh || with_images || protections.any();
    if (refusal.isEmpty() && key_used && !plan_.new_key) {
        refusal = key_file_problem(plan_.key_file, plan_.chip);
    }
    if (refusal.isEmpty() && protections.any() && state.secure_download) {
        refusal = QLatin1String(SECURE_DOWNLOAD_NO_BURN);
    }
    // A board in release mode (in Secure Download Mode its eFuses cannot be
    // read, but its counter at the maximum says so) refuses --encrypt: the
    // only serial update left is copies encrypted with its key.
    if (refusal.isEmpty() && with_images && state.secure_download &&
        board_mode(state) == QLatin1String("release")) {
        refusal = QStringLiteral("This board is in release mode: it takes no encryption on the "
                                 "chip over serial. Nothing was done. Update it with copies "
                                 "encrypted with its key (Encrypt Binaries, then Flash "
                                 "Encrypted).");
    }
    check(QStringLiteral("Board state"), refusal, state.describe().join(QStringLiteral("; ")));
    if (!refusal.isEmpty() || !check_protections_gate(with_images)) {
        return;
    }
    if (with_images && phase == BoardPhase::Encrypted && !check_board_key(false)) {
        return;
    }
    if (with_images && !check_verifiable()) {
        return;
    }
    if (phase == BoardPhase::HalfBurned && !with_images) {
        plan_.notes << QStringLiteral(
            "This board is half-burned: its key is burned but encryption was never switched on. "
            "The burned key cannot be compared with the key file: only firmware written with "
            "on-chip encryption, or encrypted with the same key file, will boot.");
    }
    const bool prove = phase == BoardPhase::HalfBurned && with_images;
    if (prove) {
        plan_.notes << QStringLiteral(
            "This board is half-burned: its key is burned but encryption was never switched on. "
            "Skarvel finishes it, proving the burned key with the firmware before it switches "
            "encryption on.");
    }
    QList<PlanStep> burns;
    encryption_burn_steps(state, plan_.key_file, params_.port, prove, &burns);
    if (phase == BoardPhase::Fresh && is({"encrypt_flash"})) {
        for (PlanStep& step : burns) {
            step.condition = QStringLiteral("the board has no key yet (auto-burn from %1)")
                                 .arg(plan_.key_file);
        }
    }
    if (!burns.isEmpty() && is({"full"})) {
        burns.first().section = QStringLiteral("STEP 2/4: BURN KEY TO EFUSE");
        burns.first().stage = 2;
    }
    plan_.steps << burns;
    QList<PlanStep> guards = protection_steps(state, params_.port, protections);
    if (!with_images) {
        plan_.steps << guards;
        return;
    }
    if (is({"full"})) {
        plan_copies();
    }
    std::optional<PlanStep> counter;
    if (prove) {
        counter = counter_step(state, params_.port);
        counter->condition = QStringLiteral("the images in flash decrypt with the burned key");
    }
    plan_write(WriteMode::EncryptOnChip,
               is({"full"}) ? QStringLiteral("STEP 4/4: FLASH WITH ON-CHIP ENCRYPTION") : QString(),
               counter, is({"full"}) ? 4 : 0);
    for (PlanStep& guard : guards) {
        guard.condition = QStringLiteral("every image was verified and the board was seen to boot");
    }
    if (params_.release) {
        // Release mode disables JTAG itself; disabling download mode, where
        // asked for, takes Secure Download Mode's place as the last burn.
        guards.removeIf([](const PlanStep& step) { return step.kind == StepKind::BurnJtag; });
        plan_release(developed(state), guards);
        return;
    }
    plan_.steps << guards;
}

void Preflight::plan_erase() {
    const EfuseState& state = *plan_.board;
    QString refusal;
    if (state.secure_download) {
        refusal = QStringLiteral("This board is in Secure Download Mode, which does not take "
                                 "erase-flash: nothing was erased.");
    } else if (state.encryption_on()) {
        refusal = QStringLiteral("Flash encryption is enabled on this chip, and esptool does not "
                                 "erase the flash of a board whose security features are on: "
                                 "nothing was erased. To replace its firmware, use Flash & "
                                 "Encrypt.");
    } else if (state.phase() == BoardPhase::HalfBurned) {
        plan_.notes << QStringLiteral("This board's key is burned but encryption is off: the "
                                      "erase leaves the key as it is.");
    }
    check(QStringLiteral("Board state"), refusal, state.describe().join(QStringLiteral("; ")));
    if (refusal.isEmpty()) {
        plan_.steps << erase_flash_step(plan_.chip, params_.port);
    }
}

void Preflight::plan_steps() {
    const std::optional<EfuseState>& state = plan_.board;
    if (is({"erase_flash"})) {
        plan_erase();
    } else if (is({"burn_key"})) {
        plan_burns(false);
    } else if (is({"encrypt_flash", "full"}) && params_.release &&
               release_progress(*state).started) {
        // A release begun before is finished over the firmware on the board:
        // encrypted writes over serial are refused by now.
        plan_release_of_prepared();
    } else if (is({"encrypt_flash", "full"})) {
        plan_burns(true);
        // The full process ends with the eFuse state, unless the board has
        // just stopped answering over its serial port.
        if ((is({"full"}) || params_.release) && plan_.go() && !params_.uart_disable) {
            plan_.steps << read_state_step(QLatin1String(END_STATE_READ));
        }
    } else if (is({"release"})) {
        plan_release_of_prepared();
    } else if (is({"flash_plain"})) {
        QString refusal;
        if (state->encryption_on()) {
            refusal = QStringLiteral("Flash encryption is enabled on this chip: plaintext firmware "
                                     "would not boot. Nothing was written. Use 'Flash & Encrypt', "
                                     "or flash pre-encrypted .enc.bin copies.");
        } else if (state->phase() == BoardPhase::HalfBurned) {
            plan_.notes << QStringLiteral("This board's key is burned but encryption is off: "
                                          "plaintext boots only until encryption is switched on.");
        }
        check(QStringLiteral("Board state"), refusal, state->describe().join(QStringLiteral("; ")));
        if (refusal.isEmpty() && check_verifiable()) {
            plan_write(WriteMode::Plain, {});
        }
    } else if (is({"flash"})) {
        if (state) {
            const BoardPhase phase = state->phase();
            if (phase == BoardPhase::Fresh) {
                plan_.notes << QStringLiteral(
                    "Flash encryption is not enabled on this chip yet: the encrypted images boot "
                    "only once the same key is burned and encryption is switched on.");
            } else if (phase == BoardPhase::HalfBurned) {
                plan_.notes << QStringLiteral(
                    "This board is half-burned: its key is burned but encryption is off. The "
                    "copies boot once encryption is switched on (Burn Key finishes it), and only "
                    "if they were made with the burned key.");
            } else if (!state->encryption_on()) {
                plan_.notes << QStringLiteral("Flash encryption is off on this board: encrypted "
                                              "images will not boot.");
            }
        }
        plan_pre_encrypted();
    }
}

}  // namespace skarvel::preflight
