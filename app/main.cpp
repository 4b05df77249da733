#include <QApplication>
#include <QFont>

#include "app/app_fonts.h"
#include "app/tool_dispatch.h"
#include "core/constants.h"
#include "core/launch_config.h"
#include "core/resource_layout.h"
#include "ui/main_window.h"

int main(int argc, char** argv) {
    using namespace skarvel;

    // Decided once, here: installed layout or build tree. The tool-hosting
    // path below needs it before anything of Qt exists.
    const auto executable = current_executable_path(argc > 0 ? argv[0] : nullptr);
    const ResourceLayout layout = detect_resource_layout(executable);

    // `skarvel --run-tool=<tool> ...` never returns from here.
    _dispatch_bundled_tool(argc, argv, layout.project_dir / "esptool");

    set_launch_config(make_launch_config(layout, executable));

    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(COMPANY);
    QApplication::setApplicationVersion(VERSION);

    const QString family = load_app_fonts();
    QApplication::setFont(QFont(family, 10));

    MainWindow window(family);
    window.show();
    return QApplication::exec();
}
