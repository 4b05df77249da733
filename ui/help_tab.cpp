#include <QVBoxLayout>

#include "ui/main_window.h"

namespace skarvel {

QWidget* MainWindow::_help_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    return page;
}

void MainWindow::_show_about() {}

}  // namespace skarvel
