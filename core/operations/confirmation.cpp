// The question before a plan that cannot be undone: what it does, to which
// board, with which key, and what each eFuse it burns takes away.

#include <algorithm>

#include "core/chip_profiles.h"
#include "core/board/key_files.h"
#include "core/records/board_ledger.h"
#include "core/operations/validation.h"

namespace skarvel {

namespace {

// What burning one eFuse means for whoever owns the board afterwards.
QString efuse_effect(const QString& efuse, const QString& chip) {
    const ChipProfile& profile = chip_profile(chip);
    if (efuse == profile.key_block || efuse == profile.key_block_own) {
        return QStringLiteral("the key stays in the chip for good: it can never be read out or "
                              "replaced");
    }
    if (efuse == profile.efuses.key_purpose || efuse == profile.efuses.key_length) {
        return QStringLiteral("the key block can only ever serve as the flash-encryption key");
    }
    if (efuse == profile.efuses.flash_crypt_config) {
        return QStringLiteral("fixes how the key is applied to each flash address, for good");
    }
    if (efuse == profile.efuses.crypt_cnt) {
        return QStringLiteral("encryption on: the chip decrypts everything it reads from flash, "
                              "so it boots only firmware encrypted with this key");
    }
    if (efuse == profile.efuses.jtag_disable) {
        return profile.usb_jtag ? QStringLiteral("takes away JTAG through the pins for good; the "
                                                 "USB-JTAG stays open")
                                : QStringLiteral("takes away JTAG debugging for good");
    }
    if (efuse == profile.efuses.download_disable) {
        return QStringLiteral("takes away UART download mode for good: the board can never be "
                              "flashed or read over its serial port again");
    }
    return {};
}

// "ESP32-S3 on /dev/ttyUSB0, MAC 48:27:e2:12:34:56"
QString board_line(const Plan& plan) {
    QString line = QStringLiteral("Board: %1 on %2")
                       .arg(chip_profile(plan.chip).label, plan.port);
    // A MAC that was read wins. The Secure Download Mode remark explains its absence, and with
    // neither the line ends after the port.
    if (plan.board && !plan.board->mac.isEmpty()) {
        line += QStringLiteral(", MAC %1").arg(plan.board->mac);
    } else if (plan.board && plan.board->secure_download) {
        line += QStringLiteral(" (Secure Download Mode: no MAC shown)");
    }
    return line;
}

// Stands alone as the whole question for an erase: no key, eFuse list or mode text is added to it.
QString erase_text(const Plan& plan) {
    return QStringLiteral("This erases the whole flash of the board: its firmware and every "
                          "setting or file it stored are gone, and it boots nothing until new "
                          "firmware is written.\n\n%1\n\nContinue?")
        .arg(board_line(plan));
}

// Whether the board ends the plan with encryption on and its serial port
// still open to new firmware.
bool leaves_development_mode(const Plan& plan) {
    if (!plan.board || plan.board->secure_download || plan.board->download_disabled) {
        return false;
    }
    bool encryption_on = plan.board->encryption_on();
    for (const PlanStep& step : plan.steps) {
        if (step.kind == StepKind::BurnDownload || step.kind == StepKind::BurnRelease ||
            step.kind == StepKind::BurnSecureDownload) {
            return false;
        }
        encryption_on = encryption_on || step.kind == StepKind::BurnCounter;
    }
    return encryption_on;
}

}  // namespace

QString confirmation_text(const Plan& plan) {
    if (plan.erases()) {
        return erase_text(plan);
    }
    if (plan.key_in_boards > 0) {
        return QStringLiteral("The key file %1 is burned into %2 board(s), the ledger says: "
                              "replacing it would leave them without the key their firmware "
                              "needs.\n\nIt stays as it is. The new key is written to %3 "
                              "instead, and becomes the key in use.\n\nContinue?")
            .arg(plan.kept_key)
            .arg(plan.key_in_boards)
            .arg(plan.key_file);
    }
    QString text;
    bool key_burn = false;
    for (const PlanStep& step : plan.steps) {
        key_burn = key_burn || step.kind == StepKind::BurnKey || step.kind == StepKind::BurnCounter;
    }
    if (key_burn) {
        text = QStringLiteral(
            "This can burn the encryption key into the chip.\n\n"
            "Flash encryption cannot be turned off afterwards.\n"
            "Keep a copy of the key file before you continue.");
    } else if (plan.burns()) {
        text = QStringLiteral("This burns the eFuses listed below. A burned eFuse cannot be "
                              "changed back.");
    }
    if (plan.unverified) {
        text += QStringLiteral("%1This board is in Secure Download Mode: nothing written to it "
                               "can be read back, so the write cannot be verified; the result "
                               "will say \"written, NOT verified\".")
                    .arg(text.isEmpty() ? QString() : QStringLiteral("\n\n"));
    }
    text += QStringLiteral("\n\n") + board_line(plan);
    if (plan.new_key) {
        text += QStringLiteral("\n\nThere is no key file at %1: a NEW key will be generated "
                               "there and burned into this board.")
                    .arg(plan.key_file);
    } else if (!plan.key_file.isEmpty()) {
        const QString digest = key_file_fingerprint(plan.key_file);
        text += QStringLiteral("\nKey file: %1%2")
                    .arg(plan.key_file, digest.isEmpty()
                                            ? QString()
                                            : QStringLiteral(" (SHA-256 %1...)").arg(digest.left(16)));
    }
    if (!plan.key_shared_with.isEmpty()) {
        text += QStringLiteral("\n\nThis key file is already burned into %1 other board(s), "
                               "the ledger says: %2. Continuing gives this board the same key, "
                               "so whoever learns it can read all of them. A key per board "
                               "gives each board its own.")
                    .arg(plan.key_shared_with.size())
                    .arg(macs_display(plan.key_shared_with, 10));
    }
    for (const QString& note : plan.notes) {
        if (note.startsWith(QLatin1String("This board is half-burned"))) {
            text += QStringLiteral("\n\n") + note;
        }
    }
    QStringList changes;
    bool download = false;
    for (const PlanStep& step : plan.steps) {
        download = download || step.kind == StepKind::BurnDownload;
        for (const EfuseChange& change : step.changes) {
            const QString effect =
                change.effect.isEmpty() ? efuse_effect(change.efuse, plan.chip) : change.effect;
            changes << QStringLiteral("  \u2022 %1: %2 \u2192 %3%4")
                           .arg(change.efuse, change.from, change.to,
                                effect.isEmpty() ? QString() : QStringLiteral(" \u2014 ") + effect);
        }
    }
    if (!changes.isEmpty()) {
        text += QStringLiteral("\n\nThese eFuses will be burned on %1:\n%2")
                    .arg(plan.port, changes.join(QLatin1Char('\n')));
    }
    if (!plan.flash_content.isEmpty()) {
        text += QStringLiteral("\n\nThe board's flash holds %1.").arg(plan.flash_content);
    }
    if (!plan.places.isEmpty()) {
        text += QStringLiteral("\n\nBy the partition table: %1.")
                    .arg(plan.places.join(QStringLiteral("; ")));
    }
    if (plan.coverage) {
        text += QStringLiteral("\n\n%1.").arg(plan.coverage->summary());
    }
    if (leaves_development_mode(plan)) {
        text += QStringLiteral(
            "\n\nThe board is left in development mode: encryption keeps its flash from being "
            "read, but anyone with a serial cable can still write new firmware to it until UART "
            "download mode is disabled.");
    }
    const bool release = std::any_of(plan.steps.cbegin(), plan.steps.cend(), [](const PlanStep& s) {
        return s.kind == StepKind::BurnRelease || s.kind == StepKind::BurnSecureDownload;
    });
    if (release) {
        text += QStringLiteral(
            "\n\nRelease mode, once the firmware is verified and seen to boot: afterwards this "
            "board cannot be flashed with plaintext, read back, or encrypted on the chip over "
            "serial. It can be updated only with images encrypted with its key (Flash "
            "Encrypted), or over the air. Keep the key: without it, only an update over the air "
            "remains.");
    }
    if (download) {
        if (plan.operation == QLatin1String("burn_key")) {
            text += QStringLiteral(
                "\n\n\"Disable UART download mode\" is checked: afterwards this board can never "
                "be flashed over its serial port again. Only go on if the final firmware is "
                "already on the board.");
        } else {
            text += QStringLiteral(
                "\n\n\"Disable UART download mode\" is checked: once the firmware has been "
                "written, verified and seen to boot, this board can never be flashed over its "
                "serial port again.");
        }
    }
    return text + QStringLiteral("\n\nContinue?");
}

}  // namespace skarvel
