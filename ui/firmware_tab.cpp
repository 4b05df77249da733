#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "ui/main_window.h"

namespace skarvel {

QWidget* MainWindow::_firmware_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(12);

    auto* images = new QGroupBox(QStringLiteral("Firmware Binaries (Arduino: all 4 required)"));
    auto* grid = new QGridLayout(images);
    boot_label = new QLabel(QStringLiteral("Bootloader  0x1000"));
    grid->addWidget(boot_label, 0, 0);
    layout->addWidget(images);
    layout->addStretch(1);
    return page;
}

void MainWindow::_on_chip_changed() {
    const QString chip = chip_combo->currentData().toString();
    boot_label->setText(QStringLiteral("Bootloader  ") + hex_address(bootloader_addr(chip)));
}

}  // namespace skarvel
