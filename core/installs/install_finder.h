#pragma once

// Finding the device tools where people already have them: Skarvel's own
// sets first, then an active virtual environment, pipx, uv, ESP-IDF,
// PlatformIO, the Arduino ESP32 core and executables on PATH, in that
// order of trust. Looking reads the file system only and runs nothing:
// what each set is and whether it starts is for the probe to learn.

#include <QList>
#include <QString>
#include <optional>

#include "core/tools/tool_set.h"

namespace skarvel {

// The user's choices, strongest first: a tool set chosen in Settings or
// with --tools (a folder of packages, an interpreter, a virtual
// environment or a folder of executables), and the tool folders of
// Settings (--esptool-dir, --espefuse-dir).
struct ToolChoices {
    QString chosen;
    QString esptool_dir;
    QString espefuse_dir;
};

// Every set found, in the order of trust: the choices first (where they
// name a set), then SKARVEL_PYTHON, the bundle and the installs.
QList<ToolSet> find_tool_sets(const ToolChoices& choices = {});

// The set a path names (see ToolChoices::chosen); none when it names
// nothing that holds the tools, with `problem` saying why. PlatformIO's
// package folder is run by its own penv, as when it is found.
std::optional<ToolSet> tool_set_at(const QString& path, QString* problem);

// The path that names `set` as the user's choice (its interpreter, its
// package folder or its programs' folder); empty for SKARVEL_PYTHON's set
// and the tool folders of Settings, which are named otherwise.
QString choice_path(const ToolSet& set);

}  // namespace skarvel
