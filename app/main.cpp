/*
 * Starts the window program: tool and windowless requests are served first, then identity and
 * fonts are set before the main window is built.
 */
#include <QApplication>
#include <QFont>

#include "app/app_fonts.h"
#include "app/app_identity.h"
#include "app/process_start.h"
#include "app/window_options.h"
#include "ui/main_window.h"
#include "ui/termination.h"

int main(int argc, char** argv) {
    using namespace skarvel;

    // `skarvel --run-tool=<tool> ...` never returns from here.
    start_process(argc, argv);
    // A status here ends the process before QApplication is created.
    if (const auto status = answer_without_window(argc, argv)) {
        return *status;
    }

    QApplication app(argc, argv);
    set_application_identity();

    const QString family = load_app_fonts();
    QApplication::setFont(QFont(family, 10));

    MainWindow window(family);
    close_on_termination_signals(&window);
    window.show();
    return QApplication::exec();
}
