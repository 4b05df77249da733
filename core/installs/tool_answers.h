#pragma once

// What a device tool's answers to the probe say, read from its output
// alone: its help (version and dialect), and the chips the error of a
// --chip it does not know lists. Outside input: fuzzed.

#include <QString>
#include <QStringList>

#include "core/tools/tool_set.h"

namespace skarvel {

struct ToolAnswer {
    QString version;  // "5.3.1", as the tool says it
    int dialect = 0;  // 5: dashed sub-commands (click); 4: underscores (argparse); 0: unknown
    QString problem;  // why the tool cannot start or was not understood; empty: it answered
};

// `tool` decides which sub-command shows the dialect.
ToolAnswer read_tool_help(Tool tool, const QString& help);
QStringList read_chip_choices(const QString& error);

}  // namespace skarvel
