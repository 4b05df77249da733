#pragma once

// What a tool set is, learned by running it: each tool's version and
// dialect, probed one by one (a set labelled 5.0.dev1 pairs a version-5
// esptool with a version-4 espefuse and espsecure), whether each starts,
// and the chips its --chip accepts. Five short runs, side by side; a set
// whose tools all answered, with their chips, is remembered, in memory and
// in the user's cache folder, until one of its files (or the interpreter
// Skarvel runs it with) changes.

#include <QString>
#include <QStringList>
#include <array>

#include "core/engine_options.h"
#include "core/installs/tool_answers.h"
#include "core/tools/tool_set.h"

namespace skarvel {

struct ToolProbe {
    std::array<ToolAnswer, 3> tools;  // by Tool
    // The chips esptool's --chip accepts, and espefuse's.
    QStringList chips;
    QStringList efuse_chips;

    const ToolAnswer& of(Tool tool) const { return tools[std::size_t(tool)]; }
    bool answered() const;  // every tool answered
};

ToolProbe probe_tool_set(const ToolSet& set, const EngineOptions& options);

// Forgets what was learned: in this process, and in the cache folder
// unless `keep_cache_file` (as a new process would start).
void forget_tool_probes(bool keep_cache_file = false);

}  // namespace skarvel
