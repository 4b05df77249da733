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

// A child process that ran to its end.
struct CommandResult {
    int exit_code = 0;
    // Captured form: the complete texts. Streamed form: every non-empty line
    // (standard error merged in) joined by "\n", and an empty stderr.
    // Line ends are single "\n"; the texts are what the tool printed.
    QString stdout_text;
    QString stderr_text;
};

// (true, result) for exit status 0; (false, result) for another status;
// (false, absent) after a time-out, a cancel or a failure to run the child.
struct RunOutcome {
    bool success = false;
    std::optional<CommandResult> result;
};

inline constexpr int DEFAULT_TIMEOUT_SECONDS = 180;

struct RunOptions {
    LogFn log_fn;  // absent: nothing is logged
    // Seconds; absent means no limit.
    std::optional<int> timeout = DEFAULT_TIMEOUT_SECONDS;
    // Complete environment of the child; absent or empty: this process's.
    std::optional<QProcessEnvironment> env;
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
