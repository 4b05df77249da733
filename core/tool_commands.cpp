#include "core/tool_commands.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "core/launch_config.h"

namespace skarvel {

namespace {

void disable_colour(QProcessEnvironment& env) {
    env.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
}

// The custom directory to put before the bundled one: the directory itself,
// or the directory of a file; nothing for a path that names nothing.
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

}  // namespace

QProcessEnvironment _tool_env(const QString& custom_path) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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
    disable_colour(env);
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
        command.env = QProcessEnvironment::systemEnvironment();
        disable_colour(command.env);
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
