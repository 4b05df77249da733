#include "core/launch_config.h"

#include <QDir>

#include "core/resource_layout.h"

namespace skarvel {

namespace {

QString to_qstring(const std::filesystem::path& path) {
    return QDir::cleanPath(QString::fromStdWString(path.generic_wstring()));
}

LaunchConfig& current() {
    // Until start-up says otherwise, behave like a build-tree executable.
    static LaunchConfig config{false, QStringLiteral(SKARVEL_SOURCE_RESOURCE_DIR), QString()};
    return config;
}

}  // namespace

const LaunchConfig& launch_config() {
    return current();
}

void set_launch_config(const LaunchConfig& config) {
    current() = config;
}

LaunchConfig make_launch_config(const ResourceLayout& layout,
                                const std::filesystem::path& executable) {
    return {layout.frozen, to_qstring(layout.project_dir), to_qstring(executable)};
}

QString PROJECT_DIR() {
    return QDir::toNativeSeparators(current().project_dir);
}

QString BUNDLED_TOOL_DIR() {
    return QDir::toNativeSeparators(
        QDir(current().project_dir).filePath(QStringLiteral("esptool")));
}

bool FROZEN() {
    return current().frozen;
}

}  // namespace skarvel
