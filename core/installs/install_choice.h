#pragma once

// Choosing the one tool set that serves an operation. The user's choice
// (Settings, --tools, and the tool folders of Settings) always wins, and
// an operation it cannot serve fails saying why. Otherwise, among the sets
// found whose needed tools start, are 4.5 or later and know the chip: 5.3
// and later first, then other 5.x, then 4.x; the order of trust breaks
// ties.

#include <QList>
#include <QString>
#include <memory>

#include "core/engine_options.h"
#include "core/installs/install_finder.h"
#include "core/installs/install_probe.h"

namespace skarvel {

struct ToolNeeds {
    QList<Tool> tools;
    QString chip;  // the tools' chip name; empty or "auto": any
    QString purpose = QStringLiteral("this operation");  // what a refusal says it is for
};

// Why `probe` of a set cannot serve `needs`; empty when it can.
QString unfit_for(const ToolProbe& probe, const ToolNeeds& needs);

// A set and what its probe learned, as the list shows them.
struct ToolCandidate {
    ToolSet set;
    ToolProbe probe;
};

struct ToolChoice {
    std::shared_ptr<const ToolSet> set;  // absent: none can serve
    ToolProbe probe;
    QString problem;  // why none was chosen, with what to do
};

ToolChoice choose_tools(const ToolChoices& choices, const ToolNeeds& needs,
                        const EngineOptions& options);

// Every set found, probed, in the order of trust (for the list).
QList<ToolCandidate> list_tool_sets(const ToolChoices& choices, const EngineOptions& options);

// "esptool 5.3.1, espefuse 5.3.1, espsecure 5.3.1 from pipx (Python
// environment <place>)": the first line of every operation's log.
QString tools_line(const ToolSet& set, const ToolProbe& probe, const QList<Tool>& tools);

// "esptool 5.3.1, espefuse ?, espsecure 5.3.1": each tool's version, "?"
// where it gave none.
QString versions_text(const ToolProbe& probe, const QList<Tool>& tools);

// What a set needs to serve every operation on any chip (what the lists of
// Settings and of the tools command judge by).
ToolNeeds every_operation();

// What to run on this system when no usable tools were found.
QString no_tools_advice();

}  // namespace skarvel
