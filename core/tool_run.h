#pragma once

// How engine functions run one device tool: the runner, plus what every
// engine step needs around it (the cancel request, the hint for tools too
// old to know Skarvel's command lines).

#include <QStringList>
#include <optional>

#include "core/engine_options.h"
#include "core/process_runner.h"

namespace skarvel {

enum class Tool { Esptool, Espsecure, Espefuse };

struct ToolRun {
    Tool tool;
    QStringList args;
    std::optional<int> timeout = DEFAULT_TIMEOUT_SECONDS;
    bool stream = false;
    bool log = true;  // hand the tool's lines to the options' log sink
    // An eFuse burn: started whatever the cancel request says (the caller
    // decides), and never interrupted once started.
    bool burn = false;
};

// Runs the tool with the options' tool folder, log sink and cancel request.
// When the operation has been cancelled nothing starts (burns aside): the
// outcome is a failure and "ERROR: Cancelled" is logged.
RunOutcome run_tool(const ToolRun& run, const EngineOptions& options);

bool cancelled(const EngineOptions& options);

// True when a failed tool's output says it does not know one of the
// sub-commands or options Skarvel uses (an esptool older than version 5).
bool looks_like_old_tool(const RunOutcome& outcome);

}  // namespace skarvel
