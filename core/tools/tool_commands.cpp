#include "core/tools/tool_commands.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include "core/tools/launch_config.h"
#include "core/tools/tool_dialect.h"
#include "core/tools/tool_workspace.h"

namespace skarvel {

namespace {

// What every tool child gets around it whatever the user's environment
// holds: no colour codes, none of the ESPTOOL_* defaults (a chip, port, baud
// or flash setting from there would change what a command does), and a
// configuration file with no settings instead of any the user keeps.
QProcessEnvironment child_environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys()) {
        if (name.startsWith(QLatin1String("ESPTOOL_"))) {
            env.remove(name);
        }
    }
    env.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    env.insert(QStringLiteral("ESPTOOL_CFGFILE"), tool_config_file());
    env.remove(QString::fromLatin1(TOOL_DIR_VARIABLE));
    env.remove(QString::fromLatin1(TOOL_DIR_ONLY_VARIABLE));
    return env;
}

}  // namespace

QString custom_dir(const QString& custom_path) {
    if (custom_path.isEmpty()) {
        return {};
    }
    const QFileInfo info(QDir::current().absoluteFilePath(custom_path));
    const QString resolved = info.canonicalFilePath();  // links resolved; empty if missing
    if (resolved.isEmpty()) {
        return {};
    }
    const QFileInfo target(resolved);
    if (target.isFile()) {
        return QDir::toNativeSeparators(target.absolutePath());
    }
    if (target.isDir()) {
        return QDir::toNativeSeparators(resolved);
    }
    return {};
}

QProcessEnvironment _tool_env(const QString& custom_path) {
    return tool_command(skarvel_tool_set(custom_path, custom_path), Tool::Esptool, {}).env;
}

QStringList python_command() {
    const QString configured = qEnvironmentVariable("SKARVEL_PYTHON").trimmed();
    if (!configured.isEmpty()) {
        // A path with spaces but no arguments is taken whole.
        if (QFileInfo::exists(configured)) {
            return {configured};
        }
        const QStringList split = QProcess::splitCommand(configured);
        if (!split.isEmpty()) {
            return split;
        }
    }
#ifdef Q_OS_WIN
    if (!QStandardPaths::findExecutable(QStringLiteral("py")).isEmpty()) {
        return {QStringLiteral("py"), QStringLiteral("-3")};
    }
    return {QStringLiteral("python")};
#else
    return {QStringLiteral("python3")};
#endif
}

namespace {

// Skarvel's own sets (SKARVEL_PYTHON, the tool folders of Settings, the
// bundle) have always taken what a folder lacks from the bundle; a set
// found on the system or chosen runs its own tools and nothing else.
bool falls_back_on_bundle(const ToolSet& set) {
    return set.kind == InstallKind::SkarvelPython || set.kind == InstallKind::Pinned ||
           set.kind == InstallKind::Bundle;
}

// The interpreter's search path: the set's folders first, then (for
// Skarvel's own interpreter) the bundled tools, then what the caller had
// where the set keeps it.
QString python_path(const ToolSet& set, const QString& folder, const QProcessEnvironment& env) {
    QStringList dirs;
    if (!folder.isEmpty()) {
        dirs << folder;
    }
    if (falls_back_on_bundle(set)) {
        dirs << BUNDLED_TOOL_DIR();
    }
    dirs.removeDuplicates();  // keeps the first occurrence
    if (set.inherit_python_path) {
        const QString earlier = env.value(QStringLiteral("PYTHONPATH"));
        if (!earlier.isEmpty()) {
            dirs << earlier;
        }
    }
    return dirs.join(QDir::listSeparator());
}

}  // namespace

ToolCommand tool_command(const ToolSet& set, Tool tool, const QStringList& canonical) {
    // What Skarvel writes, as this tool of the set spells it.
    const QStringList args = spoken_args(tool, set.dialects[std::size_t(tool)], canonical);
    ToolCommand command;
    command.env = child_environment();
    const QString name = tool_name(tool);
    const QString folder = tool == Tool::Espefuse && !set.efuse_packages.isEmpty()
                               ? set.efuse_packages
                               : set.packages;
    if (set.form == ToolForm::Executables) {
        command.argv << set.programs[std::size_t(tool)] << args;
    } else if (set.form == ToolForm::Packages && set.interpreter.isEmpty() && FROZEN()) {
        command.argv << launch_config().executable << QStringLiteral("--run-tool=") + name << args;
        // The hosting executable looks for the tool here before its bundle,
        // or here alone.
        if (!folder.isEmpty()) {
            command.env.insert(QString::fromLatin1(TOOL_DIR_VARIABLE), folder);
        }
        if (!falls_back_on_bundle(set)) {
            command.env.insert(QString::fromLatin1(TOOL_DIR_ONLY_VARIABLE), QStringLiteral("1"));
        }
        return command;
    } else {
        command.argv << (set.interpreter.isEmpty() ? python_command() : set.interpreter)
                     << QStringLiteral("-m") << name << args;
    }
    if (set.form == ToolForm::Packages) {
        command.env.insert(QStringLiteral("PYTHONPATH"), python_path(set, folder, command.env));
    } else {
        // The environment the set was installed into decides what it imports.
        command.env.remove(QStringLiteral("PYTHONPATH"));
    }
    command.env.remove(QStringLiteral("PYTHONHOME"));
    return command;
}

std::optional<ToolCommand> tool_batch_command(const ToolSet& set, Tool tool,
                                              const QList<QStringList>& canonical_runs) {
    if (set.form == ToolForm::Executables) {
        return std::nullopt;
    }
    QJsonArray runs;
    for (const QStringList& canonical : canonical_runs) {
        runs.append(QJsonArray::fromStringList(
            spoken_args(tool, set.dialects[std::size_t(tool)], canonical)));
    }
    const QString listed = QString::fromUtf8(QJsonDocument(runs).toJson(QJsonDocument::Compact));
    ToolCommand command = tool_command(set, tool, {});
    if (set.form == ToolForm::Packages && set.interpreter.isEmpty() && FROZEN()) {
        // The hosting executable's bootstrap runs the list it is handed.
        command.env.insert(QStringLiteral("SKARVEL_TOOL_BATCH"), listed);
        command.env.insert(QStringLiteral("SKARVEL_TOOL_BATCH_MARK"),
                           QString::fromLatin1(BATCH_MARK));
        return command;
    }
    const qsizetype module = command.argv.lastIndexOf(QStringLiteral("-m"));
    if (module < 0) {
        return std::nullopt;
    }
    // Each run as `python -m TOOL ARGS` would make it, its exit caught. The
    // driver imports only what every start needs; the tool's own imports are
    // made once, by the first run.
    static const QString driver = QStringLiteral(
        "import json, runpy, sys\n"
        "tool, mark, runs = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])\n"
        "for index, argv in enumerate(runs):\n"
        "    sys.argv = [tool] + argv\n"
        "    status = 0\n"
        "    try:\n"
        "        runpy.run_module(tool, run_name='__main__', alter_sys=True)\n"
        "    except SystemExit as e:\n"
        "        status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)\n"
        "    except BaseException:\n"
        "        import traceback\n"
        "        traceback.print_exc()\n"
        "        status = 1\n"
        "    for stream in (sys.stdout, sys.stderr):\n"
        "        stream.write('\\n%s %d %d\\n' % (mark, index, status))\n"
        "        stream.flush()\n");
    command.argv.erase(command.argv.begin() + module, command.argv.end());
    command.argv << QStringLiteral("-c") << driver << tool_name(tool)
                 << QString::fromLatin1(BATCH_MARK) << listed;
    return command;
}

ToolSet skarvel_tool_set(const QString& esptool_path, const QString& espefuse_path) {
    ToolSet set;
    set.form = ToolForm::Packages;
    set.inherit_python_path = true;
    set.packages = custom_dir(esptool_path);
    set.efuse_packages = custom_dir(espefuse_path);
    if (set.efuse_packages == set.packages) {
        set.efuse_packages.clear();
    }
    if (!esptool_path.isEmpty() || !espefuse_path.isEmpty()) {
        set.kind = InstallKind::Pinned;
        set.place = QStringList{esptool_path, espefuse_path}.join(QStringLiteral(", "));
        if (esptool_path == espefuse_path || espefuse_path.isEmpty() || esptool_path.isEmpty()) {
            set.place = esptool_path.isEmpty() ? espefuse_path : esptool_path;
        }
    } else if (!FROZEN() && !qEnvironmentVariableIsEmpty("SKARVEL_PYTHON")) {
        set.kind = InstallKind::SkarvelPython;
        set.place = python_command().join(QLatin1Char(' '));
    } else {
        set.kind = InstallKind::Bundle;
        set.place = BUNDLED_TOOL_DIR();
    }
    set.label = install_kind_name(set.kind);
    set.marks << package_marks(set.packages) << package_marks(set.efuse_packages)
              << package_marks(BUNDLED_TOOL_DIR());
    return set;
}

ToolCommand build_esptool_cmd(const QStringList& args, const QString& esptool_path) {
    return tool_command(skarvel_tool_set(esptool_path, {}), Tool::Esptool, args);
}

ToolCommand build_espsecure_cmd(const QStringList& args, const QString& esptool_path) {
    return tool_command(skarvel_tool_set(esptool_path, {}), Tool::Espsecure, args);
}

ToolCommand build_espefuse_cmd(const QStringList& args, const QString& espefuse_path) {
    return tool_command(skarvel_tool_set({}, espefuse_path), Tool::Espefuse, args);
}

}  // namespace skarvel
