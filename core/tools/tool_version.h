#pragma once

// Whether a tool folder holds device tools Skarvel can speak to: version 5
// or later (version 4 spells every sub-command differently). Asked once per
// folder and launch form, and remembered for the life of the process.

#include <QString>
#include <QStringList>

#include "core/engine_options.h"

namespace skarvel {

// The version text ("5.3.1") the folder's esptool reports, or why there is
// none that will do: the folder does not exist, the tool could not be run,
// its answer was not a version, or the version is older than 5. `folder`
// empty means the bundled tools.
struct ToolVersion {
    QString version;
    QString problem;  // empty: usable
};
ToolVersion check_tool_version(const QString& folder, const EngineOptions& options);

// The device tools (of "esptool", "espsecure", "espefuse") that `folder`
// does not hold as Python packages or modules; all of them when the folder
// does not exist. What an installed Skarvel checks in its bundle at start,
// without running anything.
QStringList tools_missing_from(const QString& folder, const QStringList& tools);

// The major number of a version answer (the banner "esptool v5.3.1" or
// "esptool.py v4.7.0", or a bare "5.3.1"); absent when there is none.
std::optional<int> version_major(const QString& answer, QString* version = nullptr);

}  // namespace skarvel
