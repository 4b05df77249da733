#include "core/tools/tool_workspace.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace skarvel {

namespace {

struct Workspace {
    QTemporaryDir root{QDir(QDir::tempPath()).filePath(QStringLiteral("skarvel-tools-XXXXXX"))};
    QString cwd;
    QString config;
    QString scratch;

    Workspace() {
        if (!root.isValid()) {
            // Nothing better than a folder no one keeps files in.
            cwd = QDir::rootPath();
            scratch = QDir::tempPath();
            return;
        }
        const QDir dir(root.path());
        dir.mkpath(QStringLiteral("cwd"));
        dir.mkpath(QStringLiteral("scratch"));
        cwd = dir.filePath(QStringLiteral("cwd"));
        scratch = dir.filePath(QStringLiteral("scratch"));
        config = dir.filePath(QStringLiteral("esptool.cfg"));
        QFile file(config);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write("[esptool]\n");
        }
    }
};

Workspace& workspace() {
    static Workspace instance;  // made once, thread-safe
    return instance;
}

}  // namespace

QString tool_working_dir() {
    return QDir::toNativeSeparators(workspace().cwd);
}

QString tool_config_file() {
    return QDir::toNativeSeparators(workspace().config);
}

QString scratch_path(const QString& name) {
    static QAtomicInteger<quint64> counter;
    return QDir::toNativeSeparators(QDir(workspace().scratch)
                                        .filePath(QStringLiteral("%1-%2")
                                                      .arg(counter.fetchAndAddRelaxed(1))
                                                      .arg(name)));
}

}  // namespace skarvel
