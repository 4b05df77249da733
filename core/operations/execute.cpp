// Running a plan: its steps in order and nothing else. An operation succeeds
// only when every step did; anything less ends failed, saying what was done
// and what was not.

#include <QFile>
#include <QFileInfo>

#include "core/board/key_files.h"
#include "core/chip_profiles.h"
#include "core/firmware/flashing.h"
#include "core/firmware/offline_encryption.h"
#include "core/operations/executor.h"
#include "core/proof/boot_watch.h"
#include "core/proof/erase.h"
#include "core/proof/verify.h"
#include "core/sentence.h"
#include "core/tools/tool_run.h"

namespace skarvel {

namespace execution {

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
        case StepKind::BurnDownload:
        case StepKind::BurnRelease:
        case StepKind::ProtectRelease:
        case StepKind::BurnSecureDownload: {
            if (const QString problem = burner_->run(step); !problem.isEmpty()) {
                failure_ = problem;
                return false;
            }
            return true;
        }
        case StepKind::EncryptCopy: {
            encrypt_copies_from(step);
            log(QString());
            log(QStringLiteral("Encrypting %1:").arg(step.images.first().label));
            const std::optional<RunOutcome> done =
                encrypted_.contains(&step) ? std::optional(encrypted_.take(&step)) : std::nullopt;
            if (!run_encrypt_step(step, options_, done ? &*done : nullptr)) {
                shortfalls_ << QStringLiteral("%1 was not encrypted").arg(step.images.first().path);
                return true;  // the other images are still worth their copies
            }
            if (step.args.contains(plan_.key_file)) {
                copies_.insert(copy_key(step.images.first().path, step.images.first().address),
                               step.path);
            }
            return true;
        }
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
            // Added to, never replaced: a restart in Secure Download Mode
            // prints no crystal line, and the boot log's baud rests on it.
            connect_lines_ += outcome.result->stdout_text;
            if (burner_) {
                burner_->board_left();
            }
            return true;
        }
        case StepKind::WatchBoot:
            return watch_boot();
        case StepKind::VerifyFlash:
            if (const QString problem = run_verify(step, plan_.key_file, options_, copies_);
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
            // What stays readable of an encrypted board's flash, from the
            // table its last write left, where the ledger recorded it.
            if (plan_.operation == QLatin1String("chip_info") && read.state->encryption_on() &&
                context_.ledger != nullptr && !read.state->mac.isEmpty()) {
                QString error;
                const QString coverage =
                    recorded_coverage(context_.ledger->history(read.state->mac, &error));
                if (!coverage.isEmpty()) {
                    log(QStringLiteral("  ") + coverage);
                }
            }
            if (&step == &plan_.steps.constLast()) {
                state_at_end_ = read.state;
            }
            return true;
        }
    }
    return true;
}

// The copies in a row that starts at `first`: their espsecure runs in one
// start of it, once, where the tools allow (each step then logs its own).
void Executor::encrypt_copies_from(const PlanStep& first) {
    if (encrypt_batches_.contains(&first)) {
        return;
    }
    const qsizetype at = &first - plan_.steps.constData();
    QList<PlanStep> row;
    for (qsizetype i = at; i < plan_.steps.size() &&
                           plan_.steps[i].kind == StepKind::EncryptCopy; ++i) {
        row << plan_.steps[i];
        encrypt_batches_.insert(&plan_.steps[i]);
    }
    const QHash<qsizetype, RunOutcome> done = encrypt_together(row, options_);
    for (auto it = done.cbegin(); it != done.cend(); ++it) {
        encrypted_.insert(&plan_.steps[at + it.key()], it.value());
    }
}

// A connection that had to be made anew may reach another board: before
// anything is written over it, the board is read again and must be the one
// this run has been working on. (A burn's runner reads back every burn it
// is not sure of, and the board before its first.)
QString Executor::recheck_after_reconnect(const PlanStep& step) {
    BoardLink* link = options_.link.get();
    const bool writes = step.kind == StepKind::WriteFlash || step.kind == StepKind::EraseFlash;
    if (link == nullptr || !link->reconnected() || !writes || !plan_.board) {
        return {};
    }
    link->clear_reconnected();
    log(QStringLiteral("Reading the board again: its connection was made anew..."));
    const StateRead read = read_efuse_state(params_.port, options_);
    if (!read.state) {
        return QStringLiteral("The board could not be read again after its connection was lost "
                              "(%1): nothing more was done.")
            .arg(read.failure);
    }
    if (read.state->mac != plan_.board->mac) {
        return QStringLiteral("The board on %1 is not the one this run began with (MAC %2, not "
                              "%3): nothing more was done.")
            .arg(params_.port, read.state->mac, plan_.board->mac);
    }
    return {};
}

// A write or erase that found no stub answering on the kept connection
// wrote nothing: once the board, reached anew, is the same one, it is run
// once more.
bool Executor::written_after_reconnect(const PlanStep& step) {
    BoardLink* link = options_.link.get();
    const bool writes = step.kind == StepKind::WriteFlash || step.kind == StepKind::EraseFlash;
    if (!writes || link == nullptr || !link->reconnected() || failure_.isEmpty()) {
        return false;
    }
    failure_.clear();
    if (const QString changed = recheck_after_reconnect(step); !changed.isEmpty()) {
        log(QStringLiteral("ERROR: %1").arg(changed));
        failure_ = changed;
        return false;
    }
    log(QStringLiteral("The same board answers: %1 again.").arg(step.title));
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
        failure_ = as_sentence(QStringLiteral("The write failed: esptool %1").arg(failure_text(outcome)));
        if (outcome.end == RunEnd::Cancelled || outcome.end == RunEnd::TimedOut ||
            outcome.end == RunEnd::Silent || outcome.result) {
            failure_ += QLatin1Char(' ') + QLatin1String(WRITE_INCOMPLETE);
        }
        return false;
    }
    connect_lines_ += outcome.result->stdout_text;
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
    // Release mode is done only on a boot seen, even where nothing is left
    // to burn.
    if (plan_.operation == QLatin1String("release") ||
        count(StepKind::BurnRelease) + count(StepKind::ProtectRelease) +
                count(StepKind::BurnSecureDownload) >
            0) {
        failure_ += release_burns_left()
                        ? QStringLiteral(" Release mode waits for a boot seen: what it had not "
                                         "burned yet was not burned.")
                        : QStringLiteral(" Every release burn is on the chip, but the board was "
                                         "not seen to boot with them.");
        return false;
    }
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
        if (const QString changed = recheck_after_reconnect(step); !changed.isEmpty()) {
            log(QStringLiteral("ERROR: %1").arg(changed));
            failure_ = changed;
            not_done_ << step.title;
            continue;
        }
        // A durable record says the write started before its first byte:
        // a board is prepared only when a record of this run says it ended.
        // Release mode's burns are said the same way before they begin.
        if ((step.kind == StepKind::WriteFlash || step.kind == StepKind::EraseFlash ||
             step.kind == StepKind::BurnRelease) &&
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
        bool done = run_step(step);
        if (!done && written_after_reconnect(step)) {
            done = run_step(step);
        }
        if (done) {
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
    // Copies encrypted with their row whose step never came (a cancel, a
    // failure before it): what they left in scratch and beside the images
    // is not a copy.
    for (auto it = encrypted_.cbegin(); it != encrypted_.cend(); ++it) {
        QFile::remove(it.key()->temporary);
        if (!it.key()->padded.isEmpty()) {
            QFile::remove(it.key()->padded);
        }
    }
    return finish();
}

}  // namespace execution

OperationResult execute_plan(const Plan& plan, const OperationParams& params,
                             const OperationContext& context) {
    return execution::Executor(plan, params, context).run();
}

}  // namespace skarvel
