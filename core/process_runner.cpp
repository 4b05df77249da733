#include "core/process_runner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <exception>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include "core/cancel_token.h"
#include "core/tool_output.h"

namespace skarvel {

namespace {

// How often a waiting runner looks at the clock and the cancel request;
// well below the half second within which a cancel must take effect.
constexpr int POLL_MS = 50;

// Decodes output arriving in pieces with the platform's text encoding. A
// character split across pieces is decoded whole; bytes that cannot be
// decoded, also an incomplete sequence at the very end, become U+FFFD.
class StreamDecoder : public QStringDecoder {
  public:
    StreamDecoder() : QStringDecoder(QStringDecoder::System) {}
    QString finish() const {
        return state.remainingChars > 0 ? QString(QChar::ReplacementCharacter) : QString();
    }
};

void log_line(const RunOptions& options, const QString& line) {
    if (options.log_fn) {
        options.log_fn(line);
    }
}

// Logs the lines of a complete output text that pass the filter, each with
// escape codes and surrounding white space removed, after `prefix`.
void log_text(const RunOptions& options, const QString& text, const QString& prefix = {}) {
    if (!options.log_fn) {
        return;
    }
    for (const QStringView line : QStringView(text).trimmed().split(u'\n')) {
        log_tool_line(options.log_fn, line, prefix);
    }
}

bool cancel_requested(const RunOptions& options) {
    return options.cancel != nullptr && !options.ignore_cancel && options.cancel->requested();
}

bool timed_out(const RunOptions& options, const QElapsedTimer& clock) {
    return options.timeout.has_value() && clock.elapsed() > qint64(*options.timeout) * 1000;
}

void stop(QProcess& process) {
    process.kill();
    process.waitForFinished(5000);
}

RunOutcome timeout_outcome(const RunOptions& options) {
    log_line(options, QStringLiteral("ERROR: Command timed out (%1s limit)").arg(*options.timeout));
    return {false, std::nullopt};
}

RunOutcome cancel_outcome(const RunOptions& options) {
    log_line(options, QStringLiteral("ERROR: Cancelled"));
    return {false, std::nullopt};
}

// Stops the child when its time limit has passed or the run was cancelled,
// and says how the run ended; nothing while it may go on.
std::optional<RunOutcome> stopped(QProcess& process, const RunOptions& options,
                                  const QElapsedTimer& clock) {
    if (timed_out(options, clock)) {
        stop(process);
        return timeout_outcome(options);
    }
    if (cancel_requested(options)) {
        stop(process);
        return cancel_outcome(options);
    }
    return std::nullopt;
}

RunOutcome failure_outcome(const RunOptions& options, const QString& description) {
    log_line(options, QStringLiteral("ERROR: ") + description);
    return {false, std::nullopt};
}

// Qt reports a failed start as "<what>: <reason>"; the reason is the
// platform's own text, which is what a user can act on.
QString start_failure_reason(const QProcess& process) {
    const QString text = process.errorString();
    const qsizetype colon = text.lastIndexOf(QLatin1String(": "));
    return colon >= 0 ? text.mid(colon + 2) : text;
}

bool is_permission_refusal(const QString& reason) {
    return reason.contains(QLatin1String("Permission denied"), Qt::CaseInsensitive) ||
           reason.contains(QLatin1String("Access is denied"), Qt::CaseInsensitive) ||
           reason.contains(QLatin1String("Operation not permitted"), Qt::CaseInsensitive);
}

// Starts the child; when it cannot be started, logs why and returns the
// outcome of the run.
std::optional<RunOutcome> start_child(QProcess& process, const QStringList& argv,
                                      const RunOptions& options,
                                      QProcess::ProcessChannelMode channels) {
    if (argv.isEmpty() || argv.first().isEmpty()) {
        return failure_outcome(options, QStringLiteral("No program to run"));
    }
    process.setProgram(argv.first());
    process.setArguments(argv.mid(1));
    if (options.env.has_value() && !options.env->isEmpty()) {
        process.setProcessEnvironment(*options.env);
    }
    // No tool may ever wait for console input.
    process.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // A process group of its own: Ctrl+C in a terminal reaches the program,
    // which decides what to stop (an eFuse burn is never interrupted), and
    // not the tool directly.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    process.setProcessChannelMode(channels);
    process.start(QIODevice::ReadOnly);
    if (process.waitForStarted(-1)) {
        return std::nullopt;
    }
    const QString reason = start_failure_reason(process);
    if (is_permission_refusal(reason)) {
        log_line(options, QStringLiteral("ERROR: Permission denied: %1").arg(argv.first()));
        log_line(options, QStringLiteral("  If this is a COM port: close Arduino Serial Monitor / "
                                         "PuTTY / other tools using that port, then retry."));
        return RunOutcome{false, std::nullopt};
    }
    return failure_outcome(options, QStringLiteral("%1: %2").arg(reason, argv.first()));
}

// Exit status as a number: the status of a normal exit, or minus the signal
// that ended a crashed child.
int exit_code_of(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit) {
        return process.exitCode() > 0 ? -process.exitCode() : -1;
    }
    return process.exitCode();
}

RunOutcome run_captured(const QStringList& argv, const RunOptions& options) {
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    if (auto failed = start_child(process, argv, options, QProcess::SeparateChannels)) {
        return *failed;
    }
    while (process.state() != QProcess::NotRunning) {
        if (auto end = stopped(process, options, clock)) {
            return *end;
        }
        process.waitForFinished(POLL_MS);
    }

    QStringDecoder out_decoder(QStringDecoder::System);
    QStringDecoder err_decoder(QStringDecoder::System);
    const QString out = out_decoder(process.readAllStandardOutput());
    const QString err = err_decoder(process.readAllStandardError());
    if (out_decoder.hasError() || err_decoder.hasError()) {
        return failure_outcome(
            options, QStringLiteral("Cannot decode the output of %1 as %2 text")
                         .arg(QFileInfo(argv.first()).fileName(),
                              QString::fromLatin1(
                                  QStringConverter::nameForEncoding(QStringConverter::System))));
    }

    CommandResult result;
    result.exit_code = exit_code_of(process);
    result.stdout_text = normalise_line_ends(out);
    result.stderr_text = normalise_line_ends(err);
    log_text(options, result.stdout_text);
    if (result.exit_code != 0) {
        log_text(options, result.stderr_text, QStringLiteral("ERROR: "));
        if (process.exitStatus() == QProcess::CrashExit) {
            log_line(options, QStringLiteral("ERROR: %1 ended abnormally (code %2)")
                                  .arg(QFileInfo(argv.first()).fileName())
                                  .arg(result.exit_code));
        }
    }
    return {result.exit_code == 0, result};
}

}  // namespace

RunOutcome _run_cmd_streamed(const QStringList& argv, const RunOptions& options) {
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    if (auto failed = start_child(process, argv, options, QProcess::MergedChannels)) {
        return *failed;
    }

    StreamDecoder decoder;
    LineSplitter splitter;
    QString collected;  // the non-empty lines, joined by "\n"
    const auto take = [&](QStringView line) {
        if (line.isEmpty()) {
            return;
        }
        if (!collected.isEmpty()) {
            collected.append(u'\n');
        }
        collected.append(line);
        log_tool_line(options.log_fn, line);
    };
    // Read and decode into buffers kept for the whole run: a tool that floods
    // its output would otherwise cost a fresh large allocation per read.
    QByteArray bytes(1 << 16, Qt::Uninitialized);
    QString decoded;

    for (;;) {
        // Tested before every read, and a read waits at most POLL_MS: a child
        // that prints nothing cannot hold the runner past its limit.
        if (auto end = stopped(process, options, clock)) {
            return *end;
        }
        if (process.bytesAvailable() == 0) {
            if (process.state() == QProcess::NotRunning) {
                break;
            }
            // A child that closed its output but still runs makes the read
            // return at once; then wait for its exit instead of spinning.
            if (!process.waitForReadyRead(POLL_MS)) {
                process.waitForFinished(POLL_MS);
            }
            continue;
        }
        const qint64 count = process.read(bytes.data(), bytes.size());
        if (count <= 0) {
            continue;
        }
        const qsizetype needed = decoder.requiredSpace(count);
        if (decoded.size() < needed) {
            decoded.resize(needed);
        }
        const QChar* end =
            decoder.appendToBuffer(decoded.data(), QByteArrayView(bytes.data(), count));
        splitter.feed(QStringView(decoded.constData(), end), take);
    }
    splitter.feed(decoder.finish(), take);
    splitter.finish(take);

    CommandResult result;
    result.exit_code = exit_code_of(process);
    result.stdout_text = collected;
    if (result.exit_code != 0) {
        // The same wording whichever tool ran.
        log_line(options,
                 QStringLiteral("ERROR: esptool exited with code %1").arg(result.exit_code));
    }
    return {result.exit_code == 0, result};
}

RunOutcome run_cmd(const QStringList& argv, const RunOptions& options) {
    try {
        return options.stream ? _run_cmd_streamed(argv, options) : run_captured(argv, options);
    } catch (const std::exception& e) {
        return failure_outcome(options, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return failure_outcome(
            options, QStringLiteral("Unexpected failure while running %1").arg(argv.value(0)));
    }
}

}  // namespace skarvel
