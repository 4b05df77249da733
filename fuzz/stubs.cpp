// The fuzzed parsers sit in files that also run the device tools. Those
// runs are never reached from the parsers; these stand-ins keep the
// process runner (and every process it could start) out of the fuzz build.

#include <cstdlib>

#include "core/tools/tool_run.h"
#include "core/tools/tool_workspace.h"

namespace skarvel {

RunOutcome run_tool(const ToolRun&, const EngineOptions&) {
    std::abort();
}

QString failure_text(const RunOutcome&) {
    std::abort();
}

QString output_of(const RunOutcome&) {
    std::abort();
}

bool refused_for_secure_download(const RunOutcome&) {
    std::abort();
}

QString scratch_path(const QString&) {
    std::abort();
}

}  // namespace skarvel
