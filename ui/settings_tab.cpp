#include <QVBoxLayout>

#include "ui/main_window.h"

namespace skarvel {

QWidget* MainWindow::_settings_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    return page;
}

void MainWindow::_restore_settings() {}

void MainWindow::_save_settings() {}

void MainWindow::_show_safety_notice_once() {}

}  // namespace skarvel
