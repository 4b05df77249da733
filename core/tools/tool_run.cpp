#include "core/tools/tool_run.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cctype>
#include <cmath>

#include "core/cancel_token.h"
#include "core/tools/board_link.h"
#include "core/tools/link_args.h"
#include "core/tools/tool_commands.h"
#include "core/tools/tool_output.h"
#include "core/tools/tool_workspace.h"

namespace skarvel {

namespace {

double timeout_scale() {
    bool ok = false;
    const double scale = qEnvironmentVariable("SKARVEL_TIMEOUT_SCALE").toDouble(&ok);
    return ok && scale > 0 && std::isfinite(scale) ? scale : 1.0;
}

std::optional<int> scaled(const std::optional<int>& seconds) {
    return seconds ? std::optional<int>(scaled_seconds(*seconds)) : std::nullopt;
}

// The last line of a failed run that says what went wrong.
QString last_error_line(const CommandResult& result) {
    const QStringList lines =
        (result.stderr_text + QLatin1Char('\n') + result.stdout_text).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = log_copy(raw);
        if (line.contains(QLatin1String("fatal error"), Qt::CaseInsensitive) ||
            line.startsWith(QLatin1String("Error"), Qt::CaseInsensitive)) {
            return line;
        }
    }
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = log_copy(*it);
        if (!line.isEmpty()) {
            return line;
        }
    }
    return {};
}

}  // namespace

QString redact_key_bytes(const QString& line) {
    static const QRegularExpression pairs(
        QStringLiteral("(?<![0-9A-Fa-f])[0-9A-Fa-f]{2}(?:[ :-][0-9A-Fa-f]{2}){15,}(?![0-9A-Fa-f])"));
    static const QRegularExpression run(QStringLiteral("[0-9A-Fa-f]{32,}"));
    if (line.size() < 32) {
        return line;
    }
    QString out = line;
    for (const QRegularExpression* pattern : {&pairs, &run}) {
        QRegularExpressionMatch match;
        qsizetype from = 0;
        while ((match = pattern->match(out, from)).hasMatch()) {
            QString hidden = match.captured(0);
            for (QChar& c : hidden) {
                if (std::isxdigit(c.toLatin1())) {
                    c = QLatin1Char('?');
                }
            }
            out.replace(match.capturedStart(0), match.capturedLength(0), hidden);
            from = match.capturedEnd(0);
        }
    }
    return out;
}

int scaled_seconds(int seconds) {
    return qMax(1, int(std::lround(seconds * timeout_scale())));
}

bool cancelled(const EngineOptions& options) {
    return options.cancel != nullptr && options.cancel->requested();
}

QString tool_file(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QString output_of(const RunOutcome& outcome) {
    return outcome.result ? outcome.result->stdout_text + outcome.result->stderr_text : QString();
}

bool refused_for_secure_download(const RunOutcome& outcome) {
    return !outcome.success && output_of(outcome).contains(QLatin1String("Secure Download Mode"));
}

bool looks_like_old_tool(const RunOutcome& outcome) {
    if (outcome.success || !outcome.result) {
        return false;
    }
    const QString text = output_of(outcome);
    // argparse in the 4.x tools: "invalid choice: 'write-flash'",
    // "unrecognized arguments: --do-not-confirm"; the 5.x wording for a
    // name it does not know: "No such command", "No such option".
    for (const char* marker :
         {"invalid choice", "unrecognized arguments", "No such command", "No such option"}) {
        if (text.contains(QLatin1String(marker))) {
            return true;
        }
    }
    return false;
}

QString failure_text(const RunOutcome& outcome) {
    switch (outcome.end) {
        case RunEnd::TimedOut:
            return QStringLiteral("timed out after %1 s").arg(outcome.limit_seconds);
        case RunEnd::Silent:
            return QStringLiteral("printed nothing for %1 s").arg(outcome.limit_seconds);
        case RunEnd::Cancelled:
            return QStringLiteral("was cancelled");
        case RunEnd::NotStarted:
            return QStringLiteral("could not be started (%1)").arg(outcome.detail);
        case RunEnd::Undecodable:
            return QStringLiteral("printed output that is not text");
        case RunEnd::OtherBoard:
            // Said as it is: the run did its work, on that other board.
            return QStringLiteral("ran on another board: %1").arg(outcome.detail);
        case RunEnd::Exited:
            break;
    }
    if (!outcome.result) {
        return QStringLiteral("failed");
    }
    if (outcome.result->crashed) {
        return QStringLiteral("was killed (signal %1)").arg(-outcome.result->exit_code);
    }
    if (looks_like_old_tool(outcome)) {
        return QStringLiteral("does not know the command line it was given");
    }
    if (outcome.result->exit_code == 0) {
        return outcome.result->truncated ? QStringLiteral("printed more output than is kept")
                                         : QStringLiteral("succeeded");
    }
    const QString line = last_error_line(*outcome.result);
    return line.isEmpty() ? QStringLiteral("failed with exit status %1")
                                .arg(outcome.result->exit_code)
                          : QStringLiteral("failed with exit status %1: %2")
                                .arg(outcome.result->exit_code)
                                .arg(line);
}

namespace {

RunOutcome run_once(const ToolRun& run, const QStringList& args, const EngineOptions& options) {
    LogFn log = run.log ? options.log_fn : LogFn();
    if (log && run.tool == Tool::Espefuse) {
        log = [sink = log](const QString& line) { sink(redact_key_bytes(line)); };
    }
    // Whether a burn starts is for its caller to decide; once started it runs
    // to its end.
    if (!run.burn && cancelled(options)) {
        if (log) {
            log(QStringLiteral("ERROR: Cancelled"));
        }
        RunOutcome outcome;
        outcome.end = RunEnd::Cancelled;
        return outcome;
    }
    const ToolCommand command =
        tool_command(options.tools ? *options.tools
                                   : skarvel_tool_set(options.esptool_path, options.espefuse_path),
                     run.tool, linked_args(run.tool, args, options.baud));
    RunOptions runner;
    runner.log_fn = log;
    runner.timeout = scaled(run.timeout);
    runner.silence = scaled(run.silence);
    runner.env = command.env;
    runner.working_dir = tool_working_dir();
    runner.stream = run.stream;
    runner.cancel = options.cancel;
    runner.ignore_cancel = run.burn;
    const CancelToken::Uninterruptible marked(run.burn ? options.cancel : nullptr);
    RunOutcome outcome = run_cmd(command.argv, runner);
    if (run.tool == Tool::Espefuse && outcome.result) {
        outcome.result->stdout_text = redact_key_bytes(outcome.result->stdout_text);
        outcome.result->stderr_text = redact_key_bytes(outcome.result->stderr_text);
    }
    // A result whose output was cut cannot be read whole: whatever it says,
    // it is not taken for a success.
    if (outcome.success && outcome.result && outcome.result->truncated) {
        outcome.success = false;
        if (log) {
            log(QStringLiteral("ERROR: %1 printed more output than is kept, so its result cannot "
                               "be read: it is not taken as a success.")
                    .arg(tool_name(run.tool)));
        }
    }
    if (log && looks_like_old_tool(outcome)) {
        log(
            QStringLiteral("ERROR: The device tool does not know this command line: it speaks "
                           "another version than its probe found (Settings: Look Again)."));
    }
    return outcome;
}

// Whether a failed run found nothing answering it (the tools' words for a
// port that gives no reply, or one that is gone), as opposed to a board
// that answered and refused or failed.
bool no_answer(const RunOutcome& outcome) {
    if (outcome.end == RunEnd::TimedOut || outcome.end == RunEnd::Silent) {
        return true;
    }
    if (outcome.end != RunEnd::Exited || !outcome.result) {
        return false;
    }
    const QString text = outcome.result->stdout_text + outcome.result->stderr_text;
    for (const char* words : {"No serial data received", "Timed out waiting for packet",
                              "Invalid head of packet", "byte status response",
                              "could not open port", "device reports readiness to read"}) {
        if (text.contains(QLatin1String(words), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// Runs that change the board: never run again by the runner on a board it
// has not checked (their callers read the board first).
bool changes_board(const ToolRun& run) {
    return run.burn || run.args.contains(QStringLiteral("write-flash")) ||
           run.args.contains(QStringLiteral("erase-flash")) ||
           run.args.contains(QStringLiteral("erase-region"));
}

}  // namespace

bool can_batch(Tool tool, const EngineOptions& options) {
    return tool_batch_command(options.tools ? *options.tools
                                            : skarvel_tool_set(options.esptool_path,
                                                               options.espefuse_path),
                              tool, {})
        .has_value();
}

std::optional<QList<RunOutcome>> run_tool_batch(Tool tool, const QList<QStringList>& runs,
                                                int timeout, const EngineOptions& options) {
    const auto command = tool_batch_command(
        options.tools ? *options.tools
                      : skarvel_tool_set(options.esptool_path, options.espefuse_path),
        tool, runs);
    if (!command || runs.isEmpty()) {
        return std::nullopt;
    }
    QList<RunOutcome> outcomes(runs.size());
    if (cancelled(options)) {
        for (RunOutcome& outcome : outcomes) {
            outcome.end = RunEnd::Cancelled;
        }
        return outcomes;
    }
    RunOptions runner;
    runner.timeout = scaled(timeout);
    runner.env = command->env;
    runner.working_dir = tool_working_dir();
    runner.cancel = options.cancel;
    const RunOutcome whole = run_cmd(command->argv, runner);
    // Each run's share of both streams, up to its mark; a run without one
    // did not end (the interpreter was stopped): it takes the whole's end.
    static const QRegularExpression mark(QStringLiteral("\n?%1 (\\d+) (-?\\d+)\n")
                                             .arg(QString::fromLatin1(BATCH_MARK)));
    const auto split = [](const QString& text) {
        QList<std::pair<QString, int>> parts;
        qsizetype from = 0;
        for (auto it = mark.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            parts.append({text.mid(from, m.capturedStart() - from), m.captured(2).toInt()});
            from = m.capturedEnd();
        }
        return parts;
    };
    const auto out = whole.result ? split(whole.result->stdout_text)
                                  : QList<std::pair<QString, int>>{};
    const auto err = whole.result ? split(whole.result->stderr_text)
                                  : QList<std::pair<QString, int>>{};
    const bool whole_kept = whole.result && !whole.result->truncated;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        RunOutcome& outcome = outcomes[i];
        if (!whole_kept || i >= out.size()) {
            outcome = whole;
            outcome.success = false;
            continue;
        }
        CommandResult result;
        result.exit_code = out[i].second;
        result.stdout_text = out[i].first;
        result.stderr_text = i < err.size() ? err[i].first : QString();
        outcome.result = result;
        outcome.success = result.exit_code == 0;
    }
    return outcomes;
}

RunOutcome run_tool(const ToolRun& run, const EngineOptions& options) {
    BoardLink* link = options.link.get();
    if (link == nullptr || !link->on_board(run.tool, run.args)) {
        return run_once(run, run.args, options);
    }
    QStringList args = link->args(run.tool, run.args);
    RunOutcome outcome = run_once(run, args, options);
    if (!outcome.success && BoardLink::reuses(args) && no_answer(outcome)) {
        // No stub answered where one was left running: the board was reset,
        // unplugged or swapped, or its port does not keep a stub (a
        // watchdog, a USB port that re-enumerates). The rest of the
        // operation connects as the tools do by default, so such a board
        // costs one silent attempt, not one per run. A read connects anew at
        // once; a burn, a write or an erase is left to its caller, which
        // reads the board before it tries again.
        link->lost();
        link->allow_reuse(false);
        if (!link->reconnected()) {
            log_line(options, QStringLiteral("The board did not answer on the connection its "
                                             "last run kept open: connecting to it anew."));
        }
        link->set_reconnected();
        if (!changes_board(run)) {
            args = link->args(run.tool, run.args);
            outcome = run_once(run, args, options);
        }
    } else if (!outcome.success && BoardLink::reuses(args)) {
        link->lost();  // what the stub does now is not known
    }
    // Every run now goes at the chosen baud, the reads too: a board on its
    // chip's own USB that does not take the change is silent from the first.
    if (!outcome.success && no_answer(outcome) && !BoardLink::reuses(args) &&
        !options.baud.isEmpty() &&
        options.baud != QLatin1String("115200") && link->first_silence()) {
        log_line(options, QStringLiteral("Nothing answered at %1 baud. A board on its chip's own "
                                         "USB (USB-OTG) may not take a baud change: if it keeps "
                                         "silent, set Flash baud back to 115200.")
                              .arg(options.baud));
    }
    if (const QString other = link->ran(run.tool, args, outcome, run.burn && outcome.success);
        !other.isEmpty()) {
        log_line(options, QStringLiteral("ERROR: %1%2.").arg(other.left(1).toUpper(), other.mid(1)));
        outcome.success = false;
        outcome.end = RunEnd::OtherBoard;
        outcome.detail = other;
    }
    return outcome;
}

}  // namespace skarvel
