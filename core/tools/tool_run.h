#pragma once

// How engine functions run one device tool: the runner, plus what every
// engine step needs around it (the cancel request, the tools' private
// surroundings, time limits that tests can shorten, the hint for tools too
// old to know Skarvel's command lines).

#include <QStringList>
#include <optional>

#include "core/engine_options.h"
#include "core/tools/process_runner.h"
#include "core/tools/tool_set.h"

namespace skarvel {

struct ToolRun {
    ToolRun(Tool tool_, QStringList args_, std::optional<int> timeout_ = DEFAULT_TIMEOUT_SECONDS)
        : tool(tool_), args(std::move(args_)), timeout(timeout_) {}

    Tool tool;
    QStringList args;
    std::optional<int> timeout = DEFAULT_TIMEOUT_SECONDS;  // total, seconds
    std::optional<int> silence;  // seconds without output; absent: no such limit
    bool stream = false;
    bool log = true;  // hand the tool's lines to the options' log sink
    // An eFuse burn: started whatever the cancel request says (the caller
    // decides), and never interrupted once started.
    bool burn = false;
};

// Runs the tool with the options' tool folder, log sink and cancel request,
// in the tools' empty working folder. When the operation has been cancelled
// nothing starts (burns aside): the outcome is a failure and
// "ERROR: Cancelled" is logged. Every limit is multiplied by
// SKARVEL_TIMEOUT_SCALE when that is set to a positive number.
RunOutcome run_tool(const ToolRun& run, const EngineOptions& options);

// Several runs of one tool (never on a board) in one start of it, where the
// set allows (see tool_batch_command), with `timeout` for them all: each
// run's outcome, as if it had been started alone; absent where the set's
// tools take one run a start. Nothing is logged: the caller logs each run's
// output with the run.
// Whether the tool set of `options` runs several command lines of `tool`
// in one start at all.
bool can_batch(Tool tool, const EngineOptions& options);
std::optional<QList<RunOutcome>> run_tool_batch(Tool tool, const QList<QStringList>& runs,
                                                int timeout, const EngineOptions& options);

// A limit in seconds as run_tool applies it.
int scaled_seconds(int seconds);

bool cancelled(const EngineOptions& options);

// A file argument as it goes to a tool: absolute, so that the tools (which
// run in a folder of their own) find it, and so that a name starting with
// "-" can never be read as an option.
QString tool_file(const QString& path);

// A tool line with what could be key bytes replaced by "??": sixteen or
// more hexadecimal byte pairs in a row (as espefuse prints a key block), or
// a run of 32 or more hexadecimal digits. Applied to everything espefuse
// prints before it reaches a log or a message, whatever it was asked.
QString redact_key_bytes(const QString& line);

// True when a failed tool's output says it does not know one of the
// sub-commands or options it was given (a tool of another dialect than
// its probe said, or one that changed since).
bool looks_like_old_tool(const RunOutcome& outcome);

// Why a run did not succeed, for a message: "timed out after 120 s", "printed
// nothing for 30 s", "could not be started (...)", "printed output that is
// not text", "was cancelled", "was killed (signal 9)", "failed with exit
// status 2: <its last error line>", "does not know the command line it was
// given".
QString failure_text(const RunOutcome& outcome);

// Everything the tool printed (standard output, then standard error);
// empty when it never ran.
QString output_of(const RunOutcome& outcome);

// Whether the tool refused because the board is in Secure Download Mode.
bool refused_for_secure_download(const RunOutcome& outcome);

}  // namespace skarvel
