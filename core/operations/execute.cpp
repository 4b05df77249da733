// Running a plan: its steps in order and nothing else. An operation succeeds
// only when every step did; anything less ends failed, saying what was done
// and what was not.

#include <QFileInfo>
#include <memory>

#include "core/proof/boot_watch.h"
#include "core/board/burn_sequence.h"
#include "core/cancel_token.h"
#include "core/firmware/chip_info.h"
#include "core/chip_profiles.h"
#include "core/proof/erase.h"
#include "core/firmware/flashing.h"
#include "core/board/key_files.h"
#include "core/firmware/offline_encryption.h"
#include "core/operations/operation.h"
#include "core/tools/tool_run.h"
#include "core/proof/verify.h"

namespace skarvel {

namespace {

class Executor {
  public:
    Executor(const Plan& plan, const OperationParams& params, const OperationContext& context)
        : plan_(plan), params_(params), context_(context), progress_(plan) {
        // Every line the steps log passes the progress model on its way.
        options_.log_fn = [this](const QString& line) {
            if (context_.progress && progress_.feed(line)) {
                context_.progress(progress_.snapshot());
            }
            if (context_.log) {
                context_.log(line);
            }
        };
        options_.chip = params.chip;
        options_.esptool_path = params.esptool_path;
        options_.espefuse_path = params.espefuse_path;
        options_.cancel = context.cancel;
        if (plan.board) {
            burner_ = std::make_unique<BurnRunner>(params.port, options_, *plan.board);
        }
    }

    OperationResult run();

  private:
    bool cancelled() const { return context_.cancel != nullptr && context_.cancel->requested(); }
    void log(const QString& line) const { context_.log(line); }
    // Runs one step; false when the ones after it must not run.
    bool run_step(const PlanStep& step);
    bool run_write_step(const PlanStep& step);
    bool watch_boot();
    OperationResult finish();
    QString success_message() const;
    int count(StepKind kind) const;

    const Plan& plan_;
    const OperationParams& params_;
    const OperationContext& context_;
    EngineOptions options_;
    ProgressModel progress_;
    std::unique_ptr<BurnRunner> burner_;
    // Held from the first of the key, configuration and counter burns to the
    // last of them: a cancel must not leave a key without encryption on.
    std::unique_ptr<CancelToken::Uninterruptible> mandatory_;
    QStringList done_;
    QStringList not_done_;
    QString failure_;          // why the steps stopped
    QStringList shortfalls_;   // steps that failed without stopping the others
    QString connect_lines_;    // what esptool said about the chip when it last restarted it
    bool counter_burned_ = false;
    bool boot_unseen_ = false;  // watched, nothing depended on it, not heard
    DetectedChip detected_;     // what the board on the port said it is
    std::optional<qint64> flash_size_;  // what the board said its flash holds
    QList<StepKind> done_kinds_;
    QList<qsizetype> steps_done_;
    bool burn_asked_ = false;  // before_first_burn was asked
    QString board_after() const;
};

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
    if (download) {
        parts << QStringLiteral("UART download mode disabled");
    } else if (before.secure_download) {
        parts << QStringLiteral("Secure Download Mode");
    } else if (on) {
        parts << QStringLiteral("development mode (it can still be flashed over serial)");
    }
    return parts.join(QStringLiteral(", "));
}

int Executor::count(StepKind kind) const {
    int n = 0;
    for (const PlanStep& step : plan_.steps) {
        n += step.kind == kind ? 1 : 0;
    }
    return n;
}

bool Executor::run_step(const PlanStep& step) {
    switch (step.kind) {
        case StepKind::GenerateKey:
            // A board's own key file is never replaced, even by one that
            // appeared since the checks.
            if (!params_.key_per_board.isEmpty() &&
                (QFileInfo::exists(step.path) || QFileInfo(step.path).isSymLink())) {
                failure_ = QStringLiteral("A key file for this board appeared at %1 since the "
                                          "checks: it is kept, and nothing was burned. Run the "
                                          "operation again to use it.")
                               .arg(step.path);
                return false;
            }
            generate_key_file(step.path, context_.log, params_.chip);
            return true;
        case StepKind::BurnKey:
        case StepKind::BurnConfig:
        case StepKind::BurnCounter:
        case StepKind::BurnJtag:
        case StepKind::BurnDownload: {
            if (const QString problem = burner_->run(step); !problem.isEmpty()) {
                failure_ = problem;
                return false;
            }
            return true;
        }
        case StepKind::EncryptCopy:
            log(QString());
            log(QStringLiteral("Encrypting %1:").arg(step.images.first().label));
            if (!run_encrypt_step(step, options_)) {
                shortfalls_ << QStringLiteral("%1 was not encrypted").arg(step.images.first().path);
                return true;  // the other images are still worth their copies
            }
            return true;
        case StepKind::WriteFlash:
            return run_write_step(step);
        case StepKind::Restart: {
            log(QString());
            log(QStringLiteral("Restarting the board into its firmware..."));
            ToolRun run{*step.tool, step.args, 120};
            run.silence = 60;
            const RunOutcome outcome = run_tool(run, options_);
            if (!outcome.success) {
                failure_ = QStringLiteral("The images were written and verified, but the board "
                                          "could not be restarted: esptool %1. Reset it by hand "
                                          "(EN button or power).")
                               .arg(failure_text(outcome));
                return false;
            }
            connect_lines_ = outcome.result->stdout_text;
            return true;
        }
        case StepKind::WatchBoot:
            return watch_boot();
        case StepKind::VerifyFlash:
            if (const QString problem = run_verify(step, plan_.key_file, options_);
                !problem.isEmpty()) {
                // Where the counter waits for this proof it was not burned;
                // where encryption was on before, saying so would be false.
                failure_ = problem + (count(StepKind::BurnCounter) > 0 && !counter_burned_
                                          ? QStringLiteral(" Flash encryption was NOT switched "
                                                           "on; the board is left in its "
                                                           "bootloader.")
                                          : QStringLiteral(" The board is left in its bootloader, "
                                                           "not restarted into that firmware."));
                return false;
            }
            return true;
        case StepKind::DetectChip: {
            detected_ = run_detect_chip(step, options_);
            if (detected_.id.isEmpty()) {
                failure_ = QStringLiteral("The chip on %1 could not be found out: %2.")
                               .arg(params_.port, detected_.failure);
                return false;
            }
            return true;
        }
        case StepKind::EraseFlash:
            if (const QString problem = run_erase_flash(step, params_.port, options_);
                !problem.isEmpty()) {
                failure_ = problem;
                return false;
            }
            return true;
        case StepKind::ReadChip:
            if (const QString problem = run_chip_info(step, options_); !problem.isEmpty()) {
                failure_ = problem;
                return false;
            }
            return true;
        case StepKind::ReadFlashSize: {
            // Only for the picture of the flash: its loss fails nothing.
            QString failure;
            flash_size_ = run_flash_id(step, options_, &failure);
            if (!failure.isEmpty()) {
                log(QStringLiteral("WARNING: %1").arg(failure));
            }
            return true;
        }
        case StepKind::ReadState: {
            log(QString());
            const StateRead read = read_efuse_state(params_.port, options_);
            if (!read.state) {
                log(QStringLiteral("WARNING: The eFuse state could not be read: %1")
                        .arg(read.failure));
                return true;
            }
            log(QStringLiteral("eFuse state of the board:"));
            for (const QString& line : read.state->describe()) {
                log(QStringLiteral("  ") + line);
            }
            return true;
        }
    }
    return true;
}

bool Executor::run_write_step(const PlanStep& step) {
    if (step.args.contains(QStringLiteral("--encrypt"))) {
        log(QStringLiteral("Flashing with on-chip encryption (write-flash --encrypt)..."));
        log(QStringLiteral("Using plaintext .bin files \u2014 esptool encrypts during download."));
    } else if (step.args.contains(QStringLiteral("--force"))) {
        log(QStringLiteral("Flashing pre-encrypted .enc.bin files (--force --no-compress)..."));
    } else {
        log(QStringLiteral("Flashing PLAINTEXT firmware (no encryption) \u2014 for boot "
                           "verification..."));
    }
    const RunOutcome outcome = run_write(step, options_);
    if (!outcome.success) {
        failure_ = QStringLiteral("The write failed: esptool %1.").arg(failure_text(outcome));
        if (outcome.end == RunEnd::Cancelled || outcome.end == RunEnd::TimedOut ||
            outcome.end == RunEnd::Silent || outcome.result) {
            failure_ += QLatin1Char(' ') + QLatin1String(WRITE_INCOMPLETE);
        }
        return false;
    }
    connect_lines_ = outcome.result->stdout_text;
    if (step.hash_checked) {
        const qsizetype proven = outcome.result->stdout_text.count(QLatin1String("Hash of data verified."));
        if (proven < step.images.size()) {
            failure_ = QStringLiteral("esptool did not confirm what it wrote (\"Hash of data "
                                      "verified.\" for %1 of %2 image(s)): the write is not "
                                      "proven. %3")
                           .arg(proven)
                           .arg(step.images.size())
                           .arg(QLatin1String(WRITE_INCOMPLETE));
            return false;
        }
        log(QStringLiteral("OK: esptool verified the hash of every image it wrote."));
    }
    return true;
}

// Reads the board's port after the restart; only a board seen to boot
// lets the steps after it (the protections) run.
bool Executor::watch_boot() {
    if (!context_.listen_boot) {
        failure_ = QStringLiteral("The first boot could not be watched: this front end has no "
                                  "serial reader.");
        return false;
    }
    BootListenRequest request;
    request.port = params_.port;
    request.baud = boot_log_baud(params_.chip, connect_lines_, params_.boot_baud);
    request.listen_ms = scaled_seconds(BOOT_LISTEN_SECONDS * 1000);
    request.reappear_ms = scaled_seconds(BOOT_PORT_RETURN_SECONDS * 1000);
    log(QString());
    log(QStringLiteral("Watching the first boot on %1 at %2 baud for %3 s...")
            .arg(params_.port)
            .arg(request.baud)
            .arg(request.listen_ms / 1000.0, 0, 'g', 3));
    const BootCapture capture = context_.listen_boot(request, context_.cancel);
    const BootReport report = judge_boot_log(capture.bytes);
    for (const QString& line : report.lines) {
        log(QStringLiteral("  | %1").arg(line));
    }
    if (report.unreadable > 0) {
        log(QStringLiteral("  (%1 line(s) of unreadable bytes)").arg(report.unreadable));
    }
    if (capture.opened && !capture.problem.isEmpty()) {
        log(QStringLiteral("WARNING: %1").arg(capture.problem));
    }
    if (!capture.opened) {
        failure_ = QStringLiteral("The first boot was NOT seen: %1 could not be opened (%2). A "
                                  "native-USB port may take longer to come back after the reset.")
                       .arg(params_.port, capture.problem);
    } else if (report.verdict != BootVerdict::Boots) {
        failure_ = report.summary;
    }
    if (failure_.isEmpty()) {
        log(QStringLiteral("OK: %1").arg(report.summary));
        return true;
    }
    if (report.verdict == BootVerdict::BootLoop) {
        return false;
    }
    failure_ += QStringLiteral(" Watch the board's serial output yourself.");
    if (count(StepKind::BurnJtag) + count(StepKind::BurnDownload) > 0) {
        failure_ += QStringLiteral(" Once it boots, Burn Key to Efuse can add the protections "
                                   "that were not burned.");
        return false;
    }
    // Nothing waits for this boot: what was written stands, and the result
    // says in words that the boot was not seen. (A board whose boot log
    // begins before its port is open again can go unheard without a fault.)
    log(QStringLiteral("WARNING: %1").arg(failure_));
    boot_unseen_ = true;
    failure_.clear();
    return true;
}

OperationResult Executor::run() {
    for (const QString& note : plan_.notes) {
        log(QStringLiteral("WARNING: %1").arg(note));
    }
    if (plan_.operation == QLatin1String("full") && !plan_.new_key) {
        log(QString());
        log(QStringLiteral("STEP 1/4: KEY GENERATION"));
        log(QStringLiteral("Using existing key: %1").arg(plan_.key_file));
    }
    for (qsizetype i = 0; i < plan_.steps.size(); ++i) {
        const PlanStep& step = plan_.steps[i];
        if (!failure_.isEmpty()) {
            not_done_ << step.title;
            continue;
        }
        const bool mandatory = is_mandatory_burn(step.kind);
        if (!mandatory && mandatory_) {
            mandatory_.reset();
            if (counter_burned_) {
                log(QStringLiteral("SUCCESS: Flash encryption enabled!"));
            }
        }
        if (cancelled() && !mandatory_) {
            failure_ = QStringLiteral("Cancelled");
            not_done_ << step.title;
            continue;
        }
        if (mandatory && !mandatory_) {
            mandatory_ = std::make_unique<CancelToken::Uninterruptible>(context_.cancel);
        }
        // The board is claimed before its first burn, and before a key is
        // made for it: two runs for one board never make two keys.
        const bool claims = is_burn(step.kind) || (step.kind == StepKind::GenerateKey && plan_.burns());
        if (claims && !burn_asked_) {
            burn_asked_ = true;
            if (context_.before_first_burn) {
                if (const QString refusal = context_.before_first_burn(); !refusal.isEmpty()) {
                    log(QStringLiteral("ERROR: %1").arg(refusal));
                    failure_ = refusal;
                    not_done_ << step.title;
                    continue;
                }
            }
        }
        if (!step.section.isEmpty()) {
            log(QString());
            log(step.section);
        }
        // A durable record says the write started before its first byte:
        // a board is prepared only when a record of this run says it ended.
        if ((step.kind == StepKind::WriteFlash || step.kind == StepKind::EraseFlash) &&
            context_.before_write) {
            if (const QString refusal = context_.before_write(step); !refusal.isEmpty()) {
                log(QStringLiteral("ERROR: %1").arg(refusal));
                failure_ = refusal;
                not_done_ << step.title;
                continue;
            }
        }
        if (context_.progress && progress_.step_started(i)) {
            context_.progress(progress_.snapshot());
        }
        if (run_step(step)) {
            done_ << step.title;
            done_kinds_ << step.kind;
            steps_done_ << i;
            counter_burned_ = counter_burned_ || step.kind == StepKind::BurnCounter;
        } else {
            not_done_ << step.title;
        }
    }
    if (mandatory_) {
        mandatory_.reset();
        if (counter_burned_ && failure_.isEmpty()) {
            log(QStringLiteral("SUCCESS: Flash encryption enabled!"));
        }
    }
    return finish();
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
        OperationResult result{true, message};
        if (done_kinds_.contains(StepKind::WatchBoot)) {
            result.boot_seen = !boot_unseen_;
        }
        result.chip_found = detected_.id;
        result.flash_size = flash_size_;
        result.board_after = board_after();
        result.steps_done = steps_done_;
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
    QString message = !failure_.isEmpty() ? failure_ : QString();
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

}  // namespace

OperationResult execute_plan(const Plan& plan, const OperationParams& params,
                             const OperationContext& context) {
    return Executor(plan, params, context).run();
}

}  // namespace skarvel
