#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "ui/main_window.h"

namespace skarvel {

QWidget* MainWindow::_operations_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(12);

    auto* connection = new QGroupBox(QStringLiteral("Connection"));
    auto* grid = new QGridLayout(connection);
    grid->addWidget(new QLabel(QStringLiteral("Target Chip")), 0, 0);
    chip_combo = new QComboBox;
    for (const ChipChoice& choice : chip_choices()) {
        chip_combo->addItem(choice.label, choice.id);
    }
    _select_chip(DEFAULT_CHIP);
    chip_combo->setToolTip(QStringLiteral(
        "Select your ESP32 variant. This sets the bootloader offset and the flash-encryption "
        "scheme (XTS-AES for S2/S3/C-series, AES-256 for the original ESP32)."));
    grid->addWidget(chip_combo, 0, 1, 1, 2);
    layout->addWidget(connection);
    layout->addStretch(1);
    return page;
}

void MainWindow::_select_chip(const QString& chip_id) {
    const int index = chip_combo->findData(chip_id);
    if (index >= 0) {
        chip_combo->setCurrentIndex(index);
    }
}

void MainWindow::_populate_all_ports() {}

}  // namespace skarvel
