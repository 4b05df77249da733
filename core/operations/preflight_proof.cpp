// The pre-flight's part about proof: whether a write can be verified, the
// write with its verification, restart and first-boot watch, the flash read
// back and classified against the key file, and the protections that wait
// for a proven boot.

#include <QFileInfo>
#include <algorithm>

#include "core/board/burn_sequence.h"
#include "core/firmware/chip_info.h"
#include "core/firmware/flash_layout.h"
#include "core/chip_profiles.h"
#include "core/board/key_files.h"
#include "core/firmware/offline_encryption.h"
#include "core/operations/preflight.h"
#include "core/proof/verify.h"

namespace skarvel::preflight {

// Writes to a board in Secure Download Mode cannot be verified: not even
// esptool's own hash is possible there. They run only when that was
// accepted; false when they are refused.
bool Preflight::check_verifiable() {
    if (!plan_.board || !plan_.board->secure_download) {
        return true;
    }
    plan_.unverified = true;
    QString problem;
    if (!params_.no_verify && !context_.confirm_covers_unverified) {
        problem = QStringLiteral("This board is in Secure Download Mode: nothing written to it "
                                 "can be read back, so the write could not be verified. Nothing "
                                 "was written. To write it unverified, give --no-verify.");
    } else {
        plan_.notes << QStringLiteral("This board is in Secure Download Mode: what is written "
                                      "cannot be verified. The result will say \"written, NOT "
                                      "verified\".");
    }
    check(QStringLiteral("Verification"), problem,
          QStringLiteral("Secure Download Mode: writes accepted unverified"));
    return problem.isEmpty();
}

// The write, its proof, the counter where it waits for that proof, the
// restart and the first-boot watch. Encrypted writes leave the chip in its
// bootloader until what they wrote is proven; a plain write is proven by
// esptool's own hash and restarts the board itself.
void Preflight::plan_write(WriteMode mode, const QString& section,
                           const std::optional<PlanStep>& counter, int stage) {
    const bool proven = !plan_.unverified;
    const WriteRequest request{mode, flash_images(images_), params_.baud,
                               mode == WriteMode::Plain || !proven, secure_flash_size_};
    PlanStep written = write_step(plan_.chip, params_.port, request);
    written.section = section;
    written.stage = stage;
    written.hash_checked = proven && mode != WriteMode::EncryptOnChip;
    plan_.steps << written;
    if (mode == WriteMode::EncryptOnChip && proven) {
        plan_.steps << verify_step(plan_.chip, params_.port, plan_.key_file, written.images);
    }
    if (counter) {
        plan_.steps << *counter;
    }
    if (!request.restart) {
        plan_.steps << restart_step(plan_.chip, params_.port);
    }
    // Copies on a board whose encryption is off cannot boot yet: watching
    // would only report the loop that is expected until the key is burned.
    const bool can_boot = mode != WriteMode::PreEncrypted ||
                          (plan_.board && plan_.board->encryption_on());
    if (params_.boot_watch && can_boot) {
        PlanStep watch{StepKind::WatchBoot,
                       QStringLiteral("Watch the first boot on %1").arg(params_.port)};
        watch.condition = QStringLiteral("a board that does not boot must not be reported as done");
        plan_.steps << watch;
    }
}

// The flash read back and classified against the key file; logged, and
// kept for the confirmation. Absent when it could not be read for any
// reason but Secure Download Mode (where nothing can be read back).
std::optional<FlashCheck> Preflight::read_back(const QString& why) {
    FlashCheck flash = check_flash_key(params_.port, plan_.key_file, options_);
    plan_.flash_content = flash.describe(plan_.key_file);
    if (!flash.read() && !flash.secure_download) {
        check(QStringLiteral("Flash read-back"),
              QStringLiteral("The flash could not be read back to check %1 (%2), which %3. "
                             "Nothing was done.")
                  .arg(plan_.key_file, flash.failure, why));
        return std::nullopt;
    }
    log_line(options_, QStringLiteral("The flash holds %1.").arg(plan_.flash_content));
    return flash;
}

// Every offline copy must decrypt with the key file, at its address, to
// what belongs there: a copy made with another key would not boot.
void Preflight::check_copies_key() {
    QStringList problems;
    for (const ImageFacts& image : images_) {
        const QString problem = copy_key_problem(FlashImage{image.address, image.path, image.label},
                                                 image.kind, plan_.key_file, options_);
        if (!problem.isEmpty()) {
            // Decrypting is the proof; the address kept beside the copy only
            // says why it failed, where it was made for another one (another
            // partition table): a stale note never refuses a good copy.
            const QString misplaced = copy_address_problem(image.path, image.address);
            problems << (misplaced.isEmpty() ? problem : misplaced);
        }
    }
    check(QStringLiteral("Copies' key"), problems.join(QStringLiteral("; ")),
          QStringLiteral("every copy decrypts with %1 at its address").arg(plan_.key_file));
}

// The board's key against the key file, from its flash read back. Copies
// made with another key are refused (they would not boot); an on-chip write
// with another key is only warned about (the chip encrypts with its own key).
// False when the plan must stop.
bool Preflight::check_board_key(bool copies) {
    const auto flash = read_back(copies ? QStringLiteral("copies made with another key must not "
                                                         "be written")
                                        : QStringLiteral("shows whether it is the board's key"));
    if (!flash) {
        return false;
    }
    if (flash->secure_download) {
        plan_.notes << QStringLiteral("The board's key could not be checked against %1: a "
                                      "board in Secure Download Mode cannot be read back.")
                           .arg(plan_.key_file);
    } else if (flash->foreign() && copies) {
        check(QStringLiteral("Board's key"),
              QStringLiteral("The board's flash does not decrypt with %1 (it holds %2): the key "
                             "burned into this board is another, and copies made with %1 would "
                             "not boot. Nothing was written.")
                  .arg(plan_.key_file, plan_.flash_content));
        return false;
    } else if (flash->foreign()) {
        plan_.notes << QStringLiteral(
            "The board's flash does not decrypt with %1 (it holds %2): the key burned into this "
            "board is another. The chip encrypts the new firmware with its own key, so it would "
            "boot, but it cannot be verified with %1 (the operation will end failed, the board "
            "left in its bootloader), and %1 is useless for later offline updates of this board.")
                           .arg(plan_.key_file, plan_.flash_content);
    } else if (flash->key_matches()) {
        check(QStringLiteral("Board's key"), {},
              QStringLiteral("the flash decrypts with %1: the key matches").arg(plan_.key_file));
    } else if (copies) {
        plan_.notes << QStringLiteral("The board's flash holds %1: its key cannot be compared "
                                      "with %2 until encrypted firmware is on it.")
                           .arg(plan_.flash_content, plan_.key_file);
    }
    return true;
}

void Preflight::plan_pre_encrypted() {
    const std::optional<EfuseState>& state = plan_.board;
    if (state && state->encryption_on() && !check_board_key(true)) {
        return;
    }
    if (state && !state->encryption_on()) {
        plan_.notes << QStringLiteral("Flash encryption is off on this board: it boots these "
                                      "copies only once the key they were made with (%1) is "
                                      "burned and encryption is on (Burn Key to Efuse).")
                           .arg(plan_.key_file);
    }
    if (check_verifiable() && check_secure_flash_size()) {
        plan_write(WriteMode::PreEncrypted, {});
    }
}

// The ROM of a board in Secure Download Mode takes its flash as 2 MB unless
// told its size, and such a board can no longer say it: the size is the one
// the ledger recorded from the board's flash id. Without it, only images
// that end within 2 MB are written. False when refused.
bool Preflight::check_secure_flash_size() {
    if (!plan_.board || !plan_.board->secure_download) {
        return true;
    }
    constexpr qint64 ROM_FLASH = 2 * 1024 * 1024;
    std::optional<qint64> recorded;
    const QString mac = plan_.named_mac.isEmpty() ? ledger_mac(plan_.board->mac) : plan_.named_mac;
    if (context_.ledger != nullptr && !mac.isEmpty()) {
        QString error;
        if (const auto known = context_.ledger->find_board(mac, &error)) {
            recorded = known->flash_bytes;
        }
    }
    const QString name = QStringLiteral("Flash size");
    if (recorded && *recorded >= 1024 * 1024 && *recorded % (1024 * 1024) == 0) {
        secure_flash_size_ = QStringLiteral("%1MB").arg(*recorded / (1024 * 1024));
        check(name, {}, QStringLiteral("%1, as the ledger recorded it from the board's flash id")
                            .arg(flash_size_text(*recorded)));
        return true;
    }
    qint64 end = 0;
    for (const ImageFacts& image : images_) {
        end = std::max(end, qint64(image.address) + QFileInfo(image.path).size());
    }
    if (end > ROM_FLASH) {
        check(name, QStringLiteral("This board is in Secure Download Mode, whose ROM takes the "
                                   "flash as 2 MB unless told its size, and no record of its flash "
                                   "size was found%1: images ending at 0x%2 would not be written "
                                   "whole. Nothing was written.")
                        .arg(mac.isEmpty() ? QStringLiteral(" (it shows no MAC: name it with --mac)")
                                           : QString())
                        .arg(end, 0, 16));
        return false;
    }
    plan_.notes << QStringLiteral("This board is in Secure Download Mode and no record gives its "
                                  "flash size: the ROM takes it as 2 MB, and every image ends "
                                  "within that.");
    return true;
}

// The chip's revision is in esptool's "Chip type:" line, which espefuse (the
// only tool that reads the classic chip's state) does not print: where the
// board's description lacks it, esptool is asked once.
void Preflight::read_chip_revision() {
    QString& description = plan_.board->chip_description;
    if (major_revision(description)) {
        return;
    }
    log_line(options_, QStringLiteral("Reading the chip's revision..."));
    const QString read =
        run_detect_chip(chip_info_step(plan_.chip, params_.port), options_).description;
    if (!read.isEmpty()) {
        description = read;
    }
}

// "Disable UART download mode" and "Disable JTAG" take away the means to
// repair a board. After a write they wait for the proof that it boots; on
// their own (Burn Key to Efuse) download mode may go only when the flash
// already holds firmware that decrypts with the key file. False when the
// protections asked for are refused.
bool Preflight::check_protections_gate(bool with_images) {
    if (!params_.uart_disable && !params_.jtag_disable) {
        return true;
    }
    // The classic ESP32 heeds its download-disable eFuse from revision 3 on:
    // burned on an older chip it would read as burned and do nothing. The
    // revision is in esptool's "Chip type:" line, which espefuse (the only
    // tool that reads that chip's state) does not print.
    const ChipProfile& profile = chip_profile(plan_.chip);
    if (params_.uart_disable && profile.download_disable_since && plan_.board &&
        !plan_.board->download_disabled) {
        read_chip_revision();
        const QString& description = plan_.board->chip_description;
        const auto revision = major_revision(description);
        if (!revision || *revision < *profile.download_disable_since) {
            const QString chip =
                revision ? QStringLiteral("this chip is revision %1 (%2)").arg(*revision).arg(description)
                         : QStringLiteral("this chip's revision could not be read");
            check(QStringLiteral("Protections"),
                  QStringLiteral("%1 disables UART download mode only on %2 revision %3 and "
                                 "later, and %4: nothing was done. Leave that protection off "
                                 "for this board.")
                      .arg(profile.efuses.download_disable, profile.label)
                      .arg(*profile.download_disable_since)
                      .arg(chip));
            return false;
        }
    }
    if (with_images) {
        if (!params_.boot_watch) {
            check(QStringLiteral("Protections"),
                  QStringLiteral("Disabling UART download mode or JTAG waits until the board was "
                                 "seen to boot, and the boot watch is off. Nothing was done: leave "
                                 "the boot watch on, or burn the protections later with Burn Key "
                                 "to Efuse."));
            return false;
        }
        return true;
    }
    const auto flash = read_back(QStringLiteral("decides whether the protections may be burned"));
    if (!flash) {
        return false;
    }
    if (params_.uart_disable && !flash->firmware_decrypts()) {
        check(QStringLiteral("Protections"),
              QStringLiteral("Disabling UART download mode would leave a board that can never be "
                             "flashed over serial again, and its flash holds %1, not firmware "
                             "that decrypts with %2. Nothing was burned. Use the full process or "
                             "Flash & Encrypt: they disable it only once the firmware is verified "
                             "and seen to boot.")
                  .arg(plan_.flash_content, plan_.key_file));
        return false;
    }
    check(QStringLiteral("Protections"), {},
          QStringLiteral("the flash holds %1").arg(plan_.flash_content));
    return true;
}

// Burn Key to Efuse on a board whose key and encryption are in place: only
// the protections asked for, never the key again.
void Preflight::plan_key_burn_protections() {
    const EfuseState& state = *plan_.board;
    const Protections protections{params_.uart_disable, params_.jtag_disable};
    QString refusal;
    if (!protections.any()) {
        refusal = QStringLiteral("This board already has a flash-encryption key and encryption "
                                 "is on: nothing was burned. (A burned key cannot be read back, "
                                 "so it cannot be compared with %1.)")
                      .arg(params_.key_file);
    } else if (state.secure_download) {
        refusal = QLatin1String(SECURE_DOWNLOAD_NO_BURN);
    } else {
        refusal = key_file_problem(plan_.key_file, plan_.chip);
    }
    check(QStringLiteral("Board state"), refusal, state.describe().join(QStringLiteral("; ")));
    if (!refusal.isEmpty() || !check_protections_gate(false)) {
        return;
    }
    plan_.notes << QStringLiteral("Key and encryption are already in place: only the protections "
                                  "asked for are burned.");
    plan_.steps << protection_steps(state, params_.port, protections);
}

}  // namespace skarvel::preflight
