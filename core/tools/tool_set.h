#pragma once

// One set of device tools (esptool, espefuse, espsecure) and how this
// process starts them. A set is one of three launch forms:
//
// - Interpreter: a Python interpreter whose environment has the tools
//   installed (a virtual environment, pipx, uv, ESP-IDF): `<python> -m <tool>`;
// - Packages: a folder of the tools' packages put on PYTHONPATH, started by
//   the set's own interpreter (PlatformIO's penv), else by Skarvel's: hosted
//   by the installed executable, or SKARVEL_PYTHON / python3 in a build tree;
// - Executables: one program per tool, run directly (Espressif's standalone
//   release, a pip script on PATH, the Arduino core's binaries).
//
// Every form keeps the same isolation: no ESPTOOL_* variable, a
// configuration file with no settings, NO_COLOR, a private working folder.
// A set found on the system also runs without the caller's PYTHONPATH, so
// that the tools that run are the ones the set names.

#include <QString>
#include <QStringList>
#include <array>

namespace skarvel {

enum class Tool { Esptool, Espsecure, Espefuse };

inline constexpr std::array<Tool, 3> ALL_TOOLS = {Tool::Esptool, Tool::Espefuse,
                                                  Tool::Espsecure};

QString tool_name(Tool tool);

enum class ToolForm { Interpreter, Packages, Executables };

// How one tool of a set spells its command line (see tool_dialect.h);
// the default is version 5.3's.
struct ToolDialect {
    // Version 4: underscored sub-commands, options and reset modes.
    bool underscores = false;
    // `espefuse summary NAME ...` filters by name (4.8 and later); before,
    // a name is refused and the whole summary is read instead.
    bool summary_filter = true;
    // espefuse takes --after (5.3 and later).
    bool efuse_after = true;
};

// Where a set was found, in the order of trust the choice falls back on.
enum class InstallKind {
    Chosen,         // the user's choice: Settings or --tools
    Pinned,         // the tool folders of Settings (--esptool-dir, --espefuse-dir)
    SkarvelPython,  // SKARVEL_PYTHON
    Bundle,         // the tools installed with Skarvel
    Venv,           // the active virtual environment (VIRTUAL_ENV)
    Pipx,
    Uv,
    EspIdf,
    PlatformIO,
    Arduino,
    Path,  // executables on PATH
};

struct ToolSet {
    InstallKind kind = InstallKind::Bundle;
    ToolForm form = ToolForm::Packages;
    // Interpreter and Packages forms: the interpreter and its arguments;
    // empty in the Packages form: Skarvel's own (see above).
    QStringList interpreter;
    // Packages form: the folder of esptool and espsecure, and espefuse's
    // where the tool folders of Settings name another one.
    QString packages;
    QString efuse_packages;
    // Packages form: the caller's PYTHONPATH follows the folders (what a
    // build tree and SKARVEL_PYTHON have always done).
    bool inherit_python_path = false;
    // Executables form: each tool's program, by Tool.
    std::array<QString, 3> programs;
    // Each tool's dialect, by Tool, as its probe found it (not part of the
    // set's identity: the same files speak as they speak).
    std::array<ToolDialect, 3> dialects;
    // In words, for the log and the list: "pipx", "ESP-IDF 5.4", ...
    QString label;
    // The folder or interpreter the set lives in.
    QString place;
    // Files whose change means the set must be probed again (interpreter,
    // the tools' packages, the programs).
    QStringList marks;

    // The same set, whatever else was learned of it: for caches and pins.
    QString identity() const;
};

QString install_kind_name(InstallKind kind);
QString tool_form_name(ToolForm form);

// The files of the three tools' packages in `folder` (those there are),
// as marks of a set.
QStringList package_marks(const QString& folder);

}  // namespace skarvel
