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

// Every set found, in the order of trust: the choices first (a chosen set
// that names nothing usable is still listed, with no form to run, so that
// the list says so), then SKARVEL_PYTHON, the bundle and the installs.
QList<ToolSet> find_tool_sets(const ToolChoices& choices = {});

// The set a path names (see ToolChoices::chosen); none when it names
// nothing that holds the tools, with `problem` saying why.
std::optional<ToolSet> tool_set_at(const QString& path, QString* problem);

}  // namespace skarvel
