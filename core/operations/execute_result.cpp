// What a run leaves: the result, its message, and the log's account of what
// was done and what was not.

#include <algorithm>

#include "core/chip_profiles.h"
#include "core/operations/executor.h"

namespace skarvel::execution {

// The board as the run leaves it, in words, from what was read before and
// what was burned since.
QString Executor::board_after() const {
    if (!plan_.board) {
        return {};
    }
    const EfuseState& before = *plan_.board;
    if (done_kinds_.contains(StepKind::EraseFlash)) {
        return QStringLiteral("flash erased, eFuses unchanged");
    }
    const bool on = before.encryption_on() || done_kinds_.contains(StepKind::BurnCounter);
    const bool key = before.key_complete() || done_kinds_.contains(StepKind::BurnKey);
    const bool jtag = before.jtag_disabled || done_kinds_.contains(StepKind::BurnJtag);
    const bool download = before.download_disabled || done_kinds_.contains(StepKind::BurnDownload);
    QStringList parts;
    parts << (on ? QStringLiteral("flash encryption ON")
                 : key ? QStringLiteral("key burned, flash encryption off")
                       : QStringLiteral("no key, flash encryption off"));
    if (jtag) {
        parts << QStringLiteral("JTAG disabled");
    }
    const QString release = release_reached();
    if (!release.isEmpty()) {
        parts << release;
    }
    if (download) {
        parts << QStringLiteral("UART download mode disabled");
    } else if (before.secure_download || done_kinds_.contains(StepKind::BurnSecureDownload)) {
        parts << QStringLiteral("Secure Download Mode");
    } else if (on && release.isEmpty()) {
        parts << QStringLiteral("development mode (it can still be flashed over serial)");
    }
    return parts.join(QStringLiteral(", "));
}

bool Executor::release_burns_left() const {
    for (qsizetype i = 0; i < plan_.steps.size(); ++i) {
        const StepKind kind = plan_.steps[i].kind;
        const bool release = kind == StepKind::BurnRelease || kind == StepKind::ProtectRelease ||
                             kind == StepKind::BurnSecureDownload;
        if (release && !steps_done_.contains(i)) {
            return true;
        }
    }
    return false;
}

QString Executor::release_reached() const {
    const bool planned = count(StepKind::BurnRelease) + count(StepKind::ProtectRelease) +
                             count(StepKind::BurnSecureDownload) >
                         0;
    if (!planned) {
        return {};
    }
    const bool begun = done_kinds_.contains(StepKind::BurnRelease) ||
                       done_kinds_.contains(StepKind::ProtectRelease) ||
                       done_kinds_.contains(StepKind::BurnSecureDownload);
    if (!begun) {
        return {};
    }
    return release_burns_left() ? QStringLiteral("release mode started, NOT finished")
                                : QStringLiteral("release mode");
}

int Executor::count(StepKind kind) const {
    int n = 0;
    for (const PlanStep& step : plan_.steps) {
        n += step.kind == kind ? 1 : 0;
    }
    return n;
}

QString Executor::success_message() const {
    const QString& op = plan_.operation;
    if (op == QLatin1String("generate_key")) {
        return QStringLiteral("Key generated: %1").arg(plan_.key_file);
    }
    if (op == QLatin1String("burn_key")) {
        return count(StepKind::BurnKey) > 0
                   ? QStringLiteral("Key burned successfully")
                   : QStringLiteral("Burn sequence finished: flash encryption is on");
    }
    if (op == QLatin1String("encrypt")) {
        return QStringLiteral("Encrypted %1 file(s)").arg(count(StepKind::EncryptCopy));
    }
    const int written = plan_.steps.isEmpty() ? 0 : [this] {
        for (const PlanStep& step : plan_.steps) {
            if (step.kind == StepKind::WriteFlash) {
                return int(step.images.size());
            }
        }
        return 0;
    }();
    if (op == QLatin1String("flash")) {
        if (plan_.board && !plan_.board->encryption_on()) {
            return QStringLiteral("Flashed %1 encrypted image(s); the board boots them only once "
                                  "the same key is burned (Burn Key to Efuse)")
                .arg(written);
        }
        return QStringLiteral("Flashed %1 encrypted image(s)").arg(written);
    }
    if (op == QLatin1String("flash_plain")) {
        return QStringLiteral("Flashed %1 plaintext image(s) \u2014 chip should boot now")
            .arg(written);
    }
    if (op == QLatin1String("encrypt_flash")) {
        return QStringLiteral("Flashed and encrypted %1 image(s) on device").arg(written);
    }
    if (op == QLatin1String("full")) {
        return QStringLiteral("Full process completed");
    }
    if (op == QLatin1String("release")) {
        if (std::none_of(plan_.steps.cbegin(), plan_.steps.cend(),
                         [](const PlanStep& step) { return is_burn(step.kind); })) {
            return QStringLiteral("Release mode was on already: nothing was burned, and the "
                                  "board boots");
        }
        if (count(StepKind::BurnDownload) > 0) {
            return QStringLiteral("Release mode on, and UART download mode disabled: the board "
                                  "takes no firmware over serial any more");
        }
        return count(StepKind::BurnSecureDownload) > 0
                   ? QStringLiteral("Release mode on: the board takes only images encrypted with "
                                    "its key (Secure Download Mode)")
                   : QStringLiteral("Release mode on: the board takes only images encrypted with "
                                    "its key");
    }
    if (op == QLatin1String("detect_chip")) {
        QString found = QStringLiteral("The board on %1 is an %2").arg(params_.port, detected_.name);
        if (!detected_.mac.isEmpty()) {
            found += QStringLiteral(" (MAC %1)").arg(detected_.mac);
        }
        return found;
    }
    if (op == QLatin1String("erase_flash")) {
        return QStringLiteral("Flash erased: the board holds no firmware until new firmware is "
                              "written");
    }
    return QStringLiteral("Chip info retrieved");
}

OperationResult Executor::finish() {
    if (plan_.operation == QLatin1String("full") && failure_.isEmpty() &&
        shortfalls_.isEmpty()) {
        const QString rule(60, QLatin1Char('='));
        log(QString());
        log(rule);
        log(QStringLiteral("PROCESS COMPLETE"));
        log(rule);
        log(QStringLiteral("Key location: %1").arg(plan_.key_file));
        log(QStringLiteral("IMPORTANT: Backup your encryption key!"));
        if (params_.uart_disable) {
            log(QStringLiteral("eFuse summary skipped: UART download mode is disabled, so the "
                               "board no longer answers over its serial port."));
        }
    }
    if (failure_.isEmpty() && shortfalls_.isEmpty()) {
        QString message = success_message();
        if (plan_.unverified && count(StepKind::WriteFlash) > 0) {
            message += QStringLiteral(": written, NOT verified (Secure Download Mode)");
            log(QStringLiteral("WARNING: The firmware was written, NOT verified: a board in "
                               "Secure Download Mode cannot be read back."));
        }
        if (boot_unseen_) {
            message += QStringLiteral("; first boot NOT seen (see the log)");
        }
        if (params_.release && plan_.operation != QLatin1String("release")) {
            message += QStringLiteral("; release mode on");
        }
        OperationResult result{true, message};
        if (done_kinds_.contains(StepKind::WatchBoot)) {
            result.boot_seen = !boot_unseen_;
        }
        result.chip_found = detected_.id;
        result.flash_size = flash_size_;
        result.board_after = board_after();
        result.steps_done = steps_done_;
        result.state_at_end = state_at_end_;
        return result;
    }
    const ChipProfile& profile = chip_profile(params_.chip);
    for (const PlanStep& step : plan_.steps) {
        if (!not_done_.contains(step.title)) {
            continue;
        }
        if (step.kind == StepKind::BurnJtag) {
            log(QStringLiteral("WARNING: %1 was not burned: JTAG is NOT disabled.")
                    .arg(profile.efuses.jtag_disable));
        } else if (step.kind == StepKind::BurnDownload) {
            log(QStringLiteral("WARNING: %1 was not burned: UART download mode is NOT disabled.")
                    .arg(profile.efuses.download_disable));
        }
    }
    const bool half_released = release_reached().contains(QLatin1String("NOT finished"));
    if (half_released) {
        log(QStringLiteral("WARNING: Release mode was started and is NOT finished: the board "
                           "takes no encryption on the chip over serial any more. Run Release "
                           "Mode to finish it."));
    }
    QString message = !failure_.isEmpty() ? failure_ : QString();
    if (half_released) {
        message += QStringLiteral(" Release mode is started and NOT finished: run Release Mode "
                                  "to finish it.");
    }
    if (!shortfalls_.isEmpty()) {
        const QString missing = shortfalls_.join(QStringLiteral("; "));
        message += (message.isEmpty() ? QString() : QStringLiteral(" ")) +
                   (plan_.operation == QLatin1String("encrypt")
                        ? QStringLiteral("Encrypted %1 of %2 file(s): %3.")
                              .arg(count(StepKind::EncryptCopy) - int(shortfalls_.size()))
                              .arg(count(StepKind::EncryptCopy))
                              .arg(missing)
                        : QStringLiteral("The offline copies are incomplete: %1.").arg(missing));
    }
    log(QString());
    if (!done_.isEmpty()) {
        log(QStringLiteral("Done: %1.").arg(done_.join(QStringLiteral("; "))));
    }
    if (!not_done_.isEmpty()) {
        log(QStringLiteral("NOT done: %1.").arg(not_done_.join(QStringLiteral("; "))));
        // Where some steps were done, the message says which were not (and,
        // after a cancel, which were); where none was, the failure says it all.
        if (!done_.isEmpty()) {
            if (failure_ == QLatin1String("Cancelled")) {
                message += QStringLiteral(" Done: %1.").arg(done_.join(QStringLiteral("; ")));
            }
            message += QStringLiteral(" Not done: %1.").arg(not_done_.join(QStringLiteral("; ")));
        }
    }
    // No board state here: after a failure what a burn left is only known
    // from the chip, and the message says what was and was not done.
    OperationResult result{false, message};
    result.steps_done = steps_done_;
    return result;
}

}  // namespace skarvel::execution
