#include "app/app_fonts.h"

#include <QDir>
#include <QFontDatabase>

#include "core/tools/launch_config.h"

namespace skarvel {

QString load_app_fonts() {
    const QDir font_dir(QDir(PROJECT_DIR()).filePath(QStringLiteral("fonts")));
    int last_id = -1;
    if (font_dir.exists()) {
#ifdef Q_OS_WIN
        // Order decides the family, since the last file wins: B.ttf and a.ttf end with B.ttf here,
        // but with a.ttf where case counts.
        const QDir::SortFlags order = QDir::Name | QDir::IgnoreCase;
#else
        const QDir::SortFlags order = QDir::Name;
#endif
        const QStringList files = font_dir.entryList({QStringLiteral("*.ttf")}, QDir::Files, order);
        for (const QString& name : files) {
            const int id = QFontDatabase::addApplicationFont(font_dir.filePath(name));
            if (id >= 0) {
                // A refused file gives -1 and leaves the earlier id standing.
                last_id = id;
            }
        }
    }
    if (last_id >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(last_id);
        if (!families.isEmpty()) {
            return families.first();
        }
    }
    if (QFontDatabase::families().contains(QStringLiteral("Oxanium"))) {
        return QStringLiteral("Oxanium");
    }
    return QStringLiteral("Segoe UI");
}

}  // namespace skarvel
