// The Settings page and what persists between runs.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "core/constants.h"
#include "core/tools/launch_config.h"
#include "core/tools/tool_commands.h"
#include "ui/tool_set_list.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"

namespace skarvel {

namespace keys = settings_keys;

QWidget* MainWindow::_settings_tab() {
    auto* page = new QWidget;
    // Two columns: the run's settings and the records beside the device
    // tools, so that a laptop screen holds the page without scrolling.
    auto* columns = new QHBoxLayout(page);
    auto* layout = new QVBoxLayout;
    auto* tools_column = new QVBoxLayout;
    columns->addLayout(layout, 1);
    columns->addLayout(tools_column, 1);

    auto* general = new QGroupBox(QStringLiteral("General"));
    auto* general_layout = new QVBoxLayout(general);
    auto_detect = new QCheckBox(QStringLiteral("Auto-detect serial ports on startup"));
    auto_detect->setChecked(true);
    general_layout->addWidget(auto_detect);
    auto* baud_row = new QHBoxLayout;
    baud_row->addWidget(new QLabel(QStringLiteral("Flash baud")));
    baud_combo = new QComboBox;
    baud_combo->addItems(
        {QStringLiteral("115200"), QStringLiteral("460800"), QStringLiteral("921600")});
    baud_combo->setCurrentText(QString::number(DEFAULT_FLASH_BAUD));
    baud_combo->setToolTip(QStringLiteral(
        "Keep at 115200 for ESP32-S2/S3 native USB (USB-OTG). Higher baud causes the USB port to "
        "re-enumerate mid-flash ('Cannot configure port' error).\n"
        "Only raise this if you flash via a USB-UART bridge (CP2102/CH340)."));
    baud_row->addWidget(baud_combo);
    baud_row->addWidget(new QLabel(QStringLiteral("(use 115200 for native USB / USB-OTG)")));
    baud_row->addStretch();
    general_layout->addLayout(baud_row);
    boot_watch = new QCheckBox(QStringLiteral("Watch the first boot after writing (reads the "
                                              "serial port for 5 s)"));
    boot_watch->setChecked(true);
    boot_watch->setToolTip(QStringLiteral(
        "After a write the board is restarted and its boot log read: a board that does not "
        "boot fails the operation, and UART download mode and JTAG are disabled only after the "
        "board was seen to boot."));
    general_layout->addWidget(boot_watch);
    auto* boot_baud_row = new QHBoxLayout;
    boot_baud_row->addWidget(new QLabel(QStringLiteral("Boot log baud")));
    boot_baud_combo = new QComboBox;
    boot_baud_combo->setEditable(true);
    boot_baud_combo->addItems({QStringLiteral("auto"), QStringLiteral("115200"),
                               QStringLiteral("74880")});
    boot_baud_combo->setToolTip(QStringLiteral(
        "auto: 115200, or 74880 for an ESP32-C2 with a 26 MHz crystal."));
    boot_baud_row->addWidget(boot_baud_combo);
    boot_baud_row->addStretch();
    general_layout->addLayout(boot_baud_row);
    layout->addWidget(general);

    tool_sets = new ToolSetList;
    connect(tool_sets, &ToolSetList::looked, this, &MainWindow::tools_looked);
    tools_column->addWidget(tool_sets, 1);

    // The older choice: a folder of packages for each, still honoured.
    auto* tools = new QGroupBox(QStringLiteral("Tool Folders"));
    auto* grid = new QGridLayout(tools);
    const auto tool_row = [&](int row, const QString& label, QLineEdit*& edit) {
        grid->addWidget(new QLabel(label), row, 0);
        edit = new QLineEdit(BUNDLED_TOOL_DIR());
        grid->addWidget(edit, row, 1);
        auto* browse = new QPushButton(QStringLiteral("Browse"));
        QLineEdit* field = edit;
        connect(browse, &QPushButton::clicked, this, [this, field] { _browse_dir(field); });
        connect(edit, &QLineEdit::editingFinished, this, &MainWindow::look_for_tools);
        grid->addWidget(browse, row, 2);
    };
    tool_row(0, QStringLiteral("esptool dir"), esptool_path);
    tool_row(1, QStringLiteral("espefuse dir"), espefuse_path);
    grid->setColumnStretch(1, 1);
    tools_column->addWidget(tools);

    auto* records = new QGroupBox(QStringLiteral("Records"));
    auto* records_layout = new QVBoxLayout(records);
    ledger_setting(records_layout);
    layout->addWidget(records);

    auto* reset = new QPushButton(QStringLiteral("Reset to Defaults"));
    reset->setObjectName(QStringLiteral("ghost"));
    connect(reset, &QPushButton::clicked, this, &MainWindow::_reset_settings);
    layout->addWidget(reset, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return page;
}

void MainWindow::_restore_settings() {
    // Once, while this store has never held a key path (absent, not empty:
    // a key field left empty is saved as empty and must not bring the older
    // store back over the user's chip, baud and tool folders).
    if (!settings.contains(keys::KEY_FILE)) {
        // Take over what the older store holds, key by key, where it holds text.
        QSettings legacy(QString::fromLatin1(keys::LEGACY_ORGANISATION),
                         QString::fromLatin1(keys::LEGACY_APPLICATION));
        for (const char* key : keys::MIGRATED) {
            const QVariant value = legacy.value(QString::fromLatin1(key));
            if (value.isValid() && !value.toString().isEmpty()) {
                settings.setValue(QString::fromLatin1(key), value);
            }
        }
        if (!settings.contains(keys::KEY_FILE)) {
            settings.setValue(keys::KEY_FILE, QString());  // empty: the default path
        }
    }
    // The default key path is computed (and its folder made) whether or not
    // the store holds a key path.
    const QString fallback = startup_key_path(QString());
    key_edit->setText(startup_key_path(settings.value(keys::KEY_FILE, fallback).toString()));

    // Stored empty means the bundled tools, wherever this installation keeps
    // them; so does a stored folder of an earlier installation's bundle that
    // is gone.
    for (auto [field, key] : {std::pair{esptool_path, keys::ESPTOOL_PATH},
                              std::pair{espefuse_path, keys::ESPEFUSE_PATH}}) {
        const QString stored = settings.value(key).toString();
        const bool old_bundle =
            !QFileInfo::exists(stored) &&
            QDir::fromNativeSeparators(stored).endsWith(QLatin1String("skarvel/esptool"));
        field->setText(stored.isEmpty() || old_bundle ? BUNDLED_TOOL_DIR() : stored);
    }
    tool_sets->set_chosen(settings.value(keys::TOOLS).toString());
    const QString baud = QString::number(
        settings.value(keys::FLASH_BAUD, keys::default_value(keys::FLASH_BAUD)).toInt());
    const int baud_index = baud_combo->findText(baud);
    if (baud_index >= 0) {
        baud_combo->setCurrentIndex(baud_index);
    }
    _select_chip(settings.value(keys::CHIP, keys::default_value(keys::CHIP)).toString());
    for (auto [field, key] : firmware_fields()) {
        field->setText(settings.value(key).toString());
    }
    ops_splitter->restoreState(settings.value(keys::OPS_SPLITTER).toByteArray());
    fw_splitter->restoreState(settings.value(keys::FW_SPLITTER).toByteArray());
    // The port list, filled next, keeps this port when it is present.
    port_combo->setEditText(settings.value(keys::PORT).toString());
    boot_watch->setChecked(
        settings.value(keys::BOOT_WATCH, keys::default_value(keys::BOOT_WATCH)).toBool());
    const QString boot_baud = settings.value(keys::BOOT_BAUD).toString();
    boot_baud_combo->setCurrentText(boot_baud.isEmpty() ? QStringLiteral("auto") : boot_baud);
    key_folder_edit->setText(settings.value(keys::KEY_FOLDER).toString());
    const int mode = key_mode->findData(settings.value(keys::KEY_MODE, QStringLiteral("file")));
    key_mode->setCurrentIndex(qMax(0, mode));
    ledger_edit->setText(settings.value(keys::LEDGER).toString());
}

// Gives an empty string for "auto" in any letter case, so " AUTO " becomes "" and "74880 " becomes
// "74880". Other text is passed on without checking that it is a number, and a cleared field
// counts as "auto" at the next restore.
QString MainWindow::boot_baud_param() const {
    const QString text = boot_baud_combo->currentText().trimmed();
    return text.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0 ? QString() : text;
}

void MainWindow::_save_settings() {
    settings.setValue(keys::KEY_FILE, key_edit->text());
    settings.setValue(keys::ESPTOOL_PATH, tool_dir_param(esptool_path->text()));
    settings.setValue(keys::ESPEFUSE_PATH, tool_dir_param(espefuse_path->text()));
    settings.setValue(keys::TOOLS, tool_sets->chosen());
    settings.setValue(keys::FLASH_BAUD, baud_combo->currentText());
    settings.setValue(keys::CHIP, chip_combo->currentData().toString());
    settings.setValue(keys::PORT, current_port());
    for (auto [field, key] : firmware_fields()) {
        settings.setValue(key, field->text());
    }
    settings.setValue(keys::OPS_SPLITTER, ops_splitter->saveState());
    settings.setValue(keys::FW_SPLITTER, fw_splitter->saveState());
    settings.setValue(keys::BOOT_WATCH, boot_watch->isChecked());
    settings.setValue(keys::BOOT_BAUD, boot_baud_param());
    settings.setValue(keys::KEY_MODE, key_mode->currentData());
    settings.setValue(keys::KEY_FOLDER, key_folder_edit->text().trimmed());
    settings.sync();
}

void MainWindow::_reset_settings() {
    key_edit->setText(startup_key_path(QString()));
    esptool_path->setText(BUNDLED_TOOL_DIR());
    espefuse_path->setText(BUNDLED_TOOL_DIR());
    tool_sets->set_chosen({});
    look_for_tools();  // with the folders just reset
    auto_detect->setChecked(true);
    uart_disable->setChecked(false);
    jtag_disable->setChecked(false);
    release_mode->setChecked(false);
    boot_watch->setChecked(true);
    boot_baud_combo->setCurrentText(QStringLiteral("auto"));
    baud_combo->setCurrentText(QString::number(DEFAULT_FLASH_BAUD));
    _select_chip(DEFAULT_CHIP);
    dialogs::message(this, QMessageBox::Information, QStringLiteral("Settings"),
                     QStringLiteral("Defaults restored."));
}

void MainWindow::_show_safety_notice_once() {
    // Only the exact text "1" suppresses the notice; an absent key reads as empty and shows it.
    if (settings.value(keys::SAW_SAFETY_NOTICE).toString() == QLatin1String("1")) {
        return;
    }
    dialogs::message(
        this, QMessageBox::Warning, QStringLiteral("Before you use %1").arg(APP_NAME),
        QStringLiteral("Flash encryption burns eFuses. That cannot be undone.\n\n"
                       "\u2022 Back up the key file. Without it you cannot update that board.\n"
                       "\u2022 Flash plaintext first and confirm the firmware runs.\n"
                       "\u2022 Use a board you can afford to lock while you learn the flow.\n\n"
                       "Read the Help tab for the recommended order."));
    settings.setValue(keys::SAW_SAFETY_NOTICE, QStringLiteral("1"));
    settings.sync();
}

// Returns empty when the field means the bundled tools, otherwise the trimmed text. With the
// bundle in "/opt/skarvel/esptool", the entry "/opt/skarvel/esptool/" also gives "". The
// comparison is of text alone, so a symbolic link to the bundle counts as a custom folder.
QString MainWindow::tool_dir_param(const QString& field_text) {
    const QString text = field_text.trimmed();
    const auto same = [](const QString& a, const QString& b) {
        return QDir::cleanPath(QDir::fromNativeSeparators(a)) ==
               QDir::cleanPath(QDir::fromNativeSeparators(b));
    };
    return text.isEmpty() || same(text, BUNDLED_TOOL_DIR()) ? QString() : text;
}

void MainWindow::_browse_dir(QLineEdit* field) {
    const QString chosen = dialogs::choose_directory(this, QStringLiteral("Select Tool Directory"),
                                                     last_folder(keys::LAST_FOLDER_TOOLS));
    if (!chosen.isEmpty()) {
        field->setText(chosen);
        remember_folder(keys::LAST_FOLDER_TOOLS, chosen);
        look_for_tools();
    }
}

void MainWindow::look_for_tools() {
    tool_sets->look(tool_dir_param(esptool_path->text()), tool_dir_param(espefuse_path->text()));
}

void MainWindow::tools_looked(bool usable, const QString& problem) {
    // Said once, after the look at start; Settings keeps saying it.
    if (std::exchange(first_tool_look_, false) && !usable) {
        dialogs::message(this, QMessageBox::Warning, QStringLiteral("Device tools missing"),
                         QStringLiteral("%1\n\nNothing that talks to a board or encrypts can run "
                                        "until then.")
                             .arg(problem));
    }
}

// The one list that saving and restoring both walk, so a firmware field added here is persisted
// without touching either. The fields must have been created before the call.
QList<std::pair<QLineEdit*, const char*>> MainWindow::firmware_fields() const {
    return {{boot_edit, keys::FW_BOOTLOADER},
            {part_edit, keys::FW_PARTITION},
            {boot_app0_edit, keys::FW_BOOT_APP0},
            {app_edit, keys::FW_APP}};
}

// A folder that has been deleted since, or was never stored, gives an empty string instead of a
// dead path.
QString MainWindow::last_folder(const char* key) {
    const QString folder = settings.value(QString::fromLatin1(key)).toString();
    return QFileInfo(folder).isDir() ? folder : QString();
}

void MainWindow::remember_folder(const char* key, const QString& chosen) {
    // A chosen file's folder, or a chosen folder itself.
    const QFileInfo info(chosen);
    // Choosing "/work/fw/app.bin" stores "/work/fw"; choosing the folder "/work/tools" stores that
    // folder. A path that does not exist is treated like a file, so its parent is stored.
    settings.setValue(QString::fromLatin1(key),
                      info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

}  // namespace skarvel
