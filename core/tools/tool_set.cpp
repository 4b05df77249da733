#include "core/tools/tool_set.h"

#include <QDir>
#include <QFileInfo>

namespace skarvel {

QString tool_name(Tool tool) {
    switch (tool) {
        case Tool::Esptool:
            return QStringLiteral("esptool");
        case Tool::Espsecure:
            return QStringLiteral("espsecure");
        case Tool::Espefuse:
            return QStringLiteral("espefuse");
    }
    return {};
}

QString install_kind_name(InstallKind kind) {
    switch (kind) {
        case InstallKind::Chosen:
            return QStringLiteral("chosen in Settings or with --tools");
        case InstallKind::Pinned:
            return QStringLiteral("the tool folders of Settings");
        case InstallKind::SkarvelPython:
            return QStringLiteral("SKARVEL_PYTHON");
        case InstallKind::Bundle:
            return QStringLiteral("installed with Skarvel");
        case InstallKind::Venv:
            return QStringLiteral("the active virtual environment");
        case InstallKind::Pipx:
            return QStringLiteral("pipx");
        case InstallKind::Uv:
            return QStringLiteral("uv");
        case InstallKind::EspIdf:
            return QStringLiteral("ESP-IDF");
        case InstallKind::PlatformIO:
            return QStringLiteral("PlatformIO");
        case InstallKind::Arduino:
            return QStringLiteral("the Arduino ESP32 core");
        case InstallKind::Path:
            return QStringLiteral("executables on PATH");
    }
    return {};
}

QString tool_form_name(ToolForm form) {
    switch (form) {
        case ToolForm::Interpreter:
            return QStringLiteral("Python environment");
        case ToolForm::Packages:
            return QStringLiteral("Python packages");
        case ToolForm::Executables:
            return QStringLiteral("executables");
    }
    return {};
}

QStringList package_marks(const QString& folder) {
    QStringList marks;
    if (folder.isEmpty()) {
        return marks;
    }
    const QDir dir(folder);
    for (const Tool tool : ALL_TOOLS) {
        for (const QString& file : {tool_name(tool) + QStringLiteral("/__init__.py"),
                                    tool_name(tool) + QStringLiteral(".py")}) {
            if (QFileInfo::exists(dir.filePath(file))) {
                marks << dir.filePath(file);
            }
        }
    }
    return marks;
}

QString ToolSet::identity() const {
    QStringList parts{QString::number(int(form)), interpreter.join(QLatin1Char(' ')), packages,
                      efuse_packages, QString::number(inherit_python_path ? 1 : 0)};
    for (const QString& program : programs) {
        parts << program;
    }
    return parts.join(QLatin1Char('|'));
}

}  // namespace skarvel
