#include "core/tools/tool_commands.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "core/tools/launch_config.h"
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
    QProcessEnvironment env = child_environment();
    QStringList dirs{BUNDLED_TOOL_DIR()};
    const QString custom = custom_dir(custom_path);
    if (!custom.isEmpty()) {
        dirs.prepend(custom);
    }
    dirs.removeDuplicates();  // keeps the first occurrence

    QString python_path = dirs.join(QDir::listSeparator());
    const QString earlier = env.value(QStringLiteral("PYTHONPATH"));
    if (!earlier.isEmpty()) {
        python_path += QDir::listSeparator() + earlier;
    }
    env.insert(QStringLiteral("PYTHONPATH"), python_path);
    return env;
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

ToolCommand _build_tool_cmd(const QString& tool, const QStringList& args,
                            const QString& custom_path) {
    ToolCommand command;
    if (FROZEN()) {
        command.argv << launch_config().executable << QStringLiteral("--run-tool=") + tool << args;
        command.env = child_environment();
        // The hosting executable looks for the tool here before its bundle.
        const QString custom = custom_dir(custom_path);
        if (!custom.isEmpty()) {
            command.env.insert(QString::fromLatin1(TOOL_DIR_VARIABLE), custom);
        }
        return command;
    }
    command.argv << python_command() << QStringLiteral("-m") << tool << args;
    command.env = _tool_env(custom_path);
    return command;
}

ToolCommand build_esptool_cmd(const QStringList& args, const QString& esptool_path) {
    return _build_tool_cmd(QStringLiteral("esptool"), args, esptool_path);
}

ToolCommand build_espsecure_cmd(const QStringList& args, const QString& esptool_path) {
    return _build_tool_cmd(QStringLiteral("espsecure"), args, esptool_path);
}

ToolCommand build_espefuse_cmd(const QStringList& args, const QString& espefuse_path) {
    return _build_tool_cmd(QStringLiteral("espefuse"), args, espefuse_path);
}

}  // namespace skarvel
