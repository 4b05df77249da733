#include "core/tools/launch_config.h"

#include <QDir>

#include "core/tools/resource_layout.h"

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
    // The command line, installed beside the window, hosts the tools for it:
    // it links no GUI library, so each tool starts some 20 ms sooner.
    std::filesystem::path host = executable;
    if (layout.frozen) {
        std::filesystem::path sibling = executable.parent_path() / "pellmark_cli_v3";
        sibling.replace_extension(executable.extension());
        std::error_code ec;
        if (std::filesystem::is_regular_file(sibling, ec)) {
            host = sibling;
        }
    }
    return {layout.frozen, to_qstring(layout.project_dir), to_qstring(host)};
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
