#pragma once

// Command lines for the device tools in the two launch forms:
//
// - installed (FROZEN): `<own executable> --run-tool=<tool> <args>`, with an
//   unchanged copy of this process's environment;
// - development: `<python> -m <tool> <args>`, with PYTHONPATH listing the
//   custom tool directory (if any), then the bundled tool directory, then
//   whatever PYTHONPATH held before.
//
// Both forms also set NO_COLOR=1 (with a colour terminal in TERM the tools
// print ANSI codes even into a pipe), remove every ESPTOOL_* variable and
// point ESPTOOL_CFGFILE at a configuration file with no settings: the tools
// do what the command line says and nothing the user's environment adds.
// The installed form passes a custom tool directory to the hosting
// executable in TOOL_DIR_VARIABLE.
//
// The development form's interpreter is SKARVEL_PYTHON when set (a program,
// optionally followed by arguments), else `python3` (on Windows `py -3`,
// else `python`).

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/tools/tool_set.h"

namespace skarvel {

inline constexpr char TOOL_DIR_VARIABLE[] = "SKARVEL_TOOL_DIR";
// Set (to 1) for a set that is not Skarvel's own: the hosting executable
// then imports from SKARVEL_TOOL_DIR alone, never from its bundle.
inline constexpr char TOOL_DIR_ONLY_VARIABLE[] = "SKARVEL_TOOL_DIR_ONLY";

struct ToolCommand {
    QStringList argv;         // the program to start first
    QProcessEnvironment env;  // complete environment of the child
};

ToolCommand build_esptool_cmd(const QStringList& args, const QString& esptool_path = {});
// espsecure has no directory setting of its own: it uses the esptool one.
ToolCommand build_espsecure_cmd(const QStringList& args, const QString& esptool_path = {});
ToolCommand build_espefuse_cmd(const QStringList& args, const QString& espefuse_path = {});

// The command line and environment of `tool` from `set` (see tool_set.h),
// `canonical` (version 5's spelling) spelled as that tool speaks.
ToolCommand tool_command(const ToolSet& set, Tool tool, const QStringList& canonical);

// Several runs of `tool` in one interpreter, one after the other, where the
// set's tools are Python modules (started by an interpreter, or hosted by
// the installed executable, told the list in SKARVEL_TOOL_BATCH): the
// tool's own entry point for each argument list, whatever it exits with,
// and after each a line BATCH_MARK, its index and its exit status on both
// streams. Absent for executables, which take one command line a start.
inline constexpr char BATCH_MARK[] = "skarvel-run-ended";
std::optional<ToolCommand> tool_batch_command(const ToolSet& set, Tool tool,
                                              const QList<QStringList>& canonical_runs);

// The set Skarvel has always run: the tool folders of Settings (esptool's
// also serving espsecure), then the bundled tools, in Skarvel's own
// interpreter: hosted by the installed executable, else SKARVEL_PYTHON or
// python3 with the caller's PYTHONPATH after the folders.
ToolSet skarvel_tool_set(const QString& esptool_path, const QString& espefuse_path);

// The custom directory to put before the bundled one: the directory itself,
// or the directory of a file (links resolved); empty for a path that names
// nothing.
QString custom_dir(const QString& custom_path);

// The development form's environment for a custom tool path.
QProcessEnvironment _tool_env(const QString& custom_path = {});

// The interpreter command of the development form (program and arguments).
QStringList python_command();

}  // namespace skarvel
