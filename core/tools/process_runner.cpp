#include "core/tools/process_runner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <cstring>
#include <exception>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include "core/cancel_token.h"
#include "core/tools/output_keeper.h"
#include "core/tools/tool_output.h"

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

// The two clocks of a run: since the start, and since the last output.
struct Clocks {
    QElapsedTimer total;
    QElapsedTimer quiet;
    Clocks() {
        total.start();
        quiet.start();
    }
};

void stop(QProcess& process) {
    process.kill();
    process.waitForFinished(5000);
}

RunOutcome ended(RunEnd end, int limit = 0, const QString& detail = {}) {
    RunOutcome outcome;
    outcome.end = end;
    outcome.limit_seconds = limit;
    outcome.detail = detail;
    return outcome;
}

// Stops the child when a limit has passed or the run was cancelled, and says
// how the run ended; nothing while it may go on.
std::optional<RunOutcome> stopped(QProcess& process, const RunOptions& options,
                                  const Clocks& clocks) {
    if (options.timeout.has_value() && clocks.total.elapsed() > qint64(*options.timeout) * 1000) {
        stop(process);
        log_line(options,
                 QStringLiteral("ERROR: Command timed out (%1s limit)").arg(*options.timeout));
        return ended(RunEnd::TimedOut, *options.timeout);
    }
    if (options.silence.has_value() && clocks.quiet.elapsed() > qint64(*options.silence) * 1000) {
        stop(process);
        log_line(options, QStringLiteral("ERROR: The tool printed nothing for %1 s (silence "
                                         "limit) and was stopped.")
                              .arg(*options.silence));
        return ended(RunEnd::Silent, *options.silence);
    }
    if (cancel_requested(options)) {
        stop(process);
        log_line(options, QStringLiteral("ERROR: Cancelled"));
        return ended(RunEnd::Cancelled);
    }
    return std::nullopt;
}

RunOutcome failure_outcome(const RunOptions& options, RunEnd end, const QString& description) {
    log_line(options, QStringLiteral("ERROR: ") + description);
    return ended(end, 0, description);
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
        return failure_outcome(options, RunEnd::NotStarted, QStringLiteral("No program to run"));
    }
    process.setProgram(argv.first());
    if (!options.working_dir.isEmpty()) {
        process.setWorkingDirectory(options.working_dir);
    }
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
        return ended(RunEnd::NotStarted, 0, reason);
    }
    return failure_outcome(options, RunEnd::NotStarted,
                           QStringLiteral("%1: %2").arg(reason, argv.first()));
}

// Exit status as a number: the status of a normal exit, or minus the signal
// that ended a crashed child.
int exit_code_of(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit) {
        return process.exitCode() > 0 ? -process.exitCode() : -1;
    }
    return process.exitCode();
}

// Moves what the child has printed so far into the keepers; true if there
// was anything.
bool drain(QProcess& process, OutputKeeper& out, OutputKeeper* err) {
    bool any = false;
    for (auto [channel, keeper] : {std::pair{QProcess::StandardOutput, &out},
                                   std::pair{QProcess::StandardError, err}}) {
        if (keeper == nullptr) {
            continue;
        }
        process.setReadChannel(channel);
        const QByteArray bytes = process.readAll();
        if (!bytes.isEmpty()) {
            keeper->append(bytes.constData(), bytes.size());
            any = true;
        }
    }
    process.setReadChannel(QProcess::StandardOutput);
    return any;
}

// The part of a cut output's tail that starts at a line of its own: what
// precedes the first line end may be the end of a line whose start was
// dropped, even half a character.
QByteArrayView whole_lines(const QByteArray& tail) {
    const qsizetype end = tail.indexOf('\n');
    return end < 0 ? QByteArrayView() : QByteArrayView(tail).sliced(end + 1);
}

// The text a keeper holds: all of it, or its head and tail with a line
// between them saying that output was left out. False when it is not text
// in the platform's encoding.
bool kept_text(const OutputKeeper& keeper, QString* text) {
    QStringDecoder decoder(QStringDecoder::System);
    if (!keeper.truncated()) {
        *text = decoder(keeper.head() + keeper.tail());
        return !decoder.hasError();
    }
    // The head may end in the middle of a character: decoded on its own, that
    // character is left pending and never reported.
    const QString head = decoder(keeper.head());
    QStringDecoder tail_decoder(QStringDecoder::System);
    const QByteArray tail_bytes = keeper.tail();
    const QString tail = tail_decoder(whole_lines(tail_bytes));
    *text = head + QStringLiteral("\n[output cut]\n") + tail;
    return !decoder.hasError() && !tail_decoder.hasError();
}

RunOutcome run_captured(const QStringList& argv, const RunOptions& options) {
    Clocks clocks;
    QProcess process;
    if (auto failed = start_child(process, argv, options, QProcess::SeparateChannels)) {
        return *failed;
    }
    // Read while the child runs: left in the process's own buffer, a flood of
    // output would grow without bound.
    OutputKeeper out_keeper(KEEP_HEAD_BYTES, KEEP_TAIL_BYTES);
    OutputKeeper err_keeper(KEEP_HEAD_BYTES, KEEP_TAIL_BYTES);
    while (process.state() != QProcess::NotRunning) {
        if (auto end = stopped(process, options, clocks)) {
            return *end;
        }
        process.waitForFinished(POLL_MS);
        if (drain(process, out_keeper, &err_keeper)) {
            clocks.quiet.restart();
        }
    }
    drain(process, out_keeper, &err_keeper);

    QString out;
    QString err;
    if (!kept_text(out_keeper, &out) || !kept_text(err_keeper, &err)) {
        return failure_outcome(
            options, RunEnd::Undecodable,
            QStringLiteral("Cannot decode the output of %1 as %2 text")
                .arg(QFileInfo(argv.first()).fileName(),
                     QString::fromLatin1(
                         QStringConverter::nameForEncoding(QStringConverter::System))));
    }

    CommandResult result;
    result.exit_code = exit_code_of(process);
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.truncated = out_keeper.truncated() || err_keeper.truncated();
    result.stdout_text = normalise_line_ends(out);
    result.stderr_text = normalise_line_ends(err);
    log_text(options, result.stdout_text);
    if (result.exit_code != 0) {
        log_text(options, result.stderr_text, QStringLiteral("ERROR: "));
        if (result.crashed) {
            log_line(options, QStringLiteral("ERROR: %1 ended abnormally (code %2)")
                                  .arg(QFileInfo(argv.first()).fileName())
                                  .arg(result.exit_code));
        }
    }
    RunOutcome outcome;
    outcome.success = result.exit_code == 0;
    outcome.result = result;
    return outcome;
}

// The streamed form's result text: the non-empty lines of what was kept,
// joined by "\n"; undecodable bytes are replacement characters. Line ends
// are found by the vectorised search, and lines copied whole.
QString collected_lines(const OutputKeeper& keeper) {
    QString text;
    kept_text(keeper, &text);
    const char16_t* in = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    QString collected(n, Qt::Uninitialized);
    char16_t* const start = reinterpret_cast<char16_t*>(collected.data());
    char16_t* out = start;
    qsizetype line_start = 0;
    qsizetype next_lf = line_traits::find_char(in, 0, n, u'\n');
    qsizetype next_cr = line_traits::find_char(in, 0, n, u'\r');
    for (;;) {
        qsizetype end = n;
        if (next_lf >= 0 || next_cr >= 0) {
            end = next_cr < 0 || (next_lf >= 0 && next_lf < next_cr) ? next_lf : next_cr;
        }
        if (end > line_start) {
            if (out != start) {
                *out++ = u'\n';
            }
            std::memcpy(out, in + line_start, size_t(end - line_start) * sizeof(char16_t));
            out += end - line_start;
        }
        if (end == n) {
            break;
        }
        line_start = end + 1;
        if (next_lf >= 0 && next_lf < line_start) {
            next_lf = line_traits::find_char(in, line_start, n, u'\n');
        }
        if (next_cr >= 0 && next_cr < line_start) {
            next_cr = line_traits::find_char(in, line_start, n, u'\r');
        }
    }
    collected.truncate(out - start);
    return collected;
}

}  // namespace

RunOutcome _run_cmd_streamed(const QStringList& argv, const RunOptions& options) {
    Clocks clocks;
    QProcess process;
    if (auto failed = start_child(process, argv, options, QProcess::MergedChannels)) {
        return *failed;
    }

    StreamDecoder decoder;
    LineSplitter splitter;
    OutputKeeper keeper(KEEP_HEAD_BYTES, KEEP_TAIL_BYTES);
    const auto take = [&options](QStringView line, unsigned traits) {
        if (!line.isEmpty()) {
            log_tool_line(options.log_fn, line, traits);
        }
    };
    // Read and decode into buffers kept for the whole run: a tool that floods
    // its output would otherwise cost a fresh large allocation per read.
    QByteArray bytes(1 << 16, Qt::Uninitialized);
    QString decoded;

    for (;;) {
        // Tested before every read, and a read waits at most POLL_MS: a child
        // that prints nothing cannot hold the runner past its limit.
        if (auto end = stopped(process, options, clocks)) {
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
        clocks.quiet.restart();
        keeper.append(bytes.constData(), count);
        if (!options.log_fn) {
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
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.truncated = keeper.truncated();
    result.stdout_text = collected_lines(keeper);
    if (result.exit_code != 0) {
        // The same wording whichever tool ran.
        log_line(options,
                 QStringLiteral("ERROR: esptool exited with code %1").arg(result.exit_code));
    }
    RunOutcome outcome;
    outcome.success = result.exit_code == 0;
    outcome.result = result;
    return outcome;
}

RunOutcome run_cmd(const QStringList& argv, const RunOptions& options) {
    try {
        return options.stream ? _run_cmd_streamed(argv, options) : run_captured(argv, options);
    } catch (const std::exception& e) {
        return failure_outcome(options, RunEnd::NotStarted, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return failure_outcome(
            options, RunEnd::NotStarted,
            QStringLiteral("Unexpected failure while running %1").arg(argv.value(0)));
    }
}

}  // namespace skarvel
