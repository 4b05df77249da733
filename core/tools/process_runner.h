#pragma once

// Runs one device-tool child process, synchronously on the calling thread,
// in one of two forms: captured (output collected and logged after the
// child ended) or streamed (each line logged while the child runs). No
// failure leaves the runner as an exception; every one becomes a result and,
// with a log sink, log lines.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

#include "core/log_sink.h"

namespace skarvel {

class CancelToken;

// How much of a child's output a result keeps: the start, where the tools
// print what identifies the board, and the end, where they print their
// verdict. A flood in between costs no memory.
inline constexpr qsizetype KEEP_HEAD_BYTES = 64 * 1024;
inline constexpr qsizetype KEEP_TAIL_BYTES = 1024 * 1024;

// A child process that ran to its end.
struct CommandResult {
    int exit_code = 0;  // a child ended by a signal: minus the signal number
    // Captured form: the texts. Streamed form: every non-empty line (standard
    // error merged in) joined by "\n", and an empty stderr. Line ends are
    // single "\n"; the texts are what the tool printed.
    QString stdout_text;
    QString stderr_text;
    // The output was longer than what is kept: the texts hold its start and
    // its end only, and nothing may be concluded from what is missing.
    bool truncated = false;
    bool crashed = false;  // ended by a signal, not by exiting
};

// How a run ended.
enum class RunEnd {
    Exited,          // the child ended; see the result
    TimedOut,        // its total time limit passed
    Silent,          // it printed nothing for its silence limit
    Cancelled,       // the operation was cancelled
    NotStarted,      // it could not be started
    Undecodable,     // captured output that is not text in the platform's encoding
    OtherBoard,      // it ran, on another board than the operation's (see `detail`)
};

// (true, result) for exit status 0; (false, result) for another status or a
// signal; (false, absent) after a time-out, a cancel, a failure to run the
// child or undecodable captured output, with `end` saying which.
struct RunOutcome {
    bool success = false;
    std::optional<CommandResult> result;
    RunEnd end = RunEnd::Exited;
    int limit_seconds = 0;  // the limit that passed (TimedOut, Silent)
    QString detail;         // the platform's reason (NotStarted)
};

inline constexpr int DEFAULT_TIMEOUT_SECONDS = 180;

struct RunOptions {
    LogFn log_fn;  // absent: nothing is logged
    // Seconds; absent means no limit.
    std::optional<int> timeout = DEFAULT_TIMEOUT_SECONDS;
    // Seconds without a single byte of output after which the child is
    // stopped; absent means no such limit.
    std::optional<int> silence;
    // Complete environment of the child; absent or empty: this process's.
    std::optional<QProcessEnvironment> env;
    // The child's working folder; empty: this process's.
    QString working_dir;
    bool stream = false;
    // Raised by another thread to stop the run: the child is killed and the
    // run ends as (false, absent) with "ERROR: Cancelled".
    const CancelToken* cancel = nullptr;
    // For runs that must never be interrupted (eFuse burns): the cancel
    // request is ignored for this child.
    bool ignore_cancel = false;
};

RunOutcome run_cmd(const QStringList& argv, const RunOptions& options = {});

// The streamed form; reached through run_cmd with `stream` set.
RunOutcome _run_cmd_streamed(const QStringList& argv, const RunOptions& options);

}  // namespace skarvel
