#include "core/tools/tool_packages.h"

#include <QDir>
#include <QFileInfo>

namespace skarvel {

QStringList tools_missing_from(const QString& folder, const QStringList& tools) {
    QStringList missing;
    const QDir dir(folder);
    for (const QString& tool : tools) {
        const bool found = QFileInfo::exists(dir.filePath(tool + QStringLiteral("/__init__.py"))) ||
                           QFileInfo::exists(dir.filePath(tool + QStringLiteral("/__main__.py"))) ||
                           QFileInfo::exists(dir.filePath(tool + QStringLiteral(".py")));
        if (!found || folder.isEmpty()) {
            missing << tool;
        }
    }
    return missing;
}

}  // namespace skarvel
