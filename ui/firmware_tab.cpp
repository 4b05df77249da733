// The Firmware page: the four images (by hand or by scanning an Arduino
// build folder) and the four firmware operations with their own log.

#include <QCheckBox>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/chip_profiles.h"
#include "core/tools/demo_mode.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/firmware/firmware_set.h"
#include "ui/dialogs.h"
#include "ui/log_feed.h"
#include "core/firmware/flash_layout.h"
#include "core/operations/validation.h"
#include "ui/flash_map.h"
#include "ui/main_window.h"
#include "ui/settings_keys.h"

namespace skarvel {

namespace keys = settings_keys;

QWidget* MainWindow::_firmware_tab() {
    auto* controls = new QWidget;
    // Images and build folders can be dropped anywhere on the page's upper part.
    fw_page_ = controls;
    controls->setAcceptDrops(true);
    controls->installEventFilter(this);
    auto* layout = new QVBoxLayout(controls);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    // Which board the buttons below write to: chosen on the Operations tab.
    fw_target = new QLabel;
    fw_target->setObjectName(QStringLiteral("target"));
    layout->addWidget(fw_target);

    auto* images = new QGroupBox(QStringLiteral("Firmware Binaries (Arduino: all 4 required)"));
    auto* grid = new QGridLayout(images);
    const QString bin_filter = QStringLiteral("BIN Files (*.bin)");
    // The name, then the flash address in a column of its own, in a
    // fixed-width font so that the four addresses line up.
    const auto add_row = [&](int row, const QString& name, QLabel* address, QLineEdit*& edit,
                             const QString& placeholder) {
        address->setObjectName(QStringLiteral("address"));
        edit = new QLineEdit;
        edit->setPlaceholderText(placeholder);
        // A drop on a field goes to the page, which places it by name.
        edit->setAcceptDrops(false);
        auto* browse = new QPushButton(QStringLiteral("Browse"));
        QLineEdit* field = edit;
        connect(browse, &QPushButton::clicked, this,
                [this, field, bin_filter] { _browse(field, bin_filter); });
        grid->addWidget(new QLabel(name), row, 0);
        grid->addWidget(address, row, 1, Qt::AlignRight);
        grid->addWidget(edit, row, 2);
        grid->addWidget(browse, row, 3);
    };
    boot_label = new QLabel(QStringLiteral("0x1000"));
    add_row(0, QStringLiteral("Bootloader"), boot_label, boot_edit,
            QStringLiteral("Sketch.ino.bootloader.bin"));
    add_row(1, QStringLiteral("Partition"), new QLabel(QStringLiteral("0x8000")), part_edit,
            QStringLiteral("Sketch.ino.partitions.bin"));
    otadata_label = new QLabel(QStringLiteral("0xE000"));
    add_row(2, QStringLiteral("boot_app0"), otadata_label, boot_app0_edit,
            QStringLiteral("boot_app0.bin (required for OTA schemes; where the table puts "
                           "otadata)"));
    app_label = new QLabel(QStringLiteral("0x10000"));
    add_row(3, QStringLiteral("Application"), app_label, app_edit,
            QStringLiteral("Sketch.ino.bin"));
    auto* scan_row = new QHBoxLayout;
    auto* scan = new QPushButton(QStringLiteral("Scan Arduino Build Folder"));
    connect(scan, &QPushButton::clicked, this, &MainWindow::_scan_bins);
    auto* clear = new QPushButton(QStringLiteral("Clear"));
    clear->setObjectName(QStringLiteral("ghost"));
    connect(clear, &QPushButton::clicked, this, &MainWindow::_clear_bins);
    scan_row->addWidget(scan, 0, Qt::AlignTop);
    scan_row->addWidget(clear, 0, Qt::AlignTop);
    // Where the images land, beside the buttons that find them; redrawn
    // shortly after a path or the chip changes.
    flash_map = new FlashMap;
    scan_row->addSpacing(12);
    scan_row->addWidget(flash_map, 1);
    grid->addLayout(scan_row, 4, 0, 1, 4);
    grid->setColumnStretch(2, 1);
    layout->addWidget(images);

    flash_map_timer_.setSingleShot(true);
    flash_map_timer_.setInterval(150);
    connect(&flash_map_timer_, &QTimer::timeout, this, &MainWindow::refresh_flash_map);
    for (QLineEdit* edit : {boot_edit, part_edit, boot_app0_edit, app_edit}) {
        connect(edit, &QLineEdit::textChanged, &flash_map_timer_, qOverload<>(&QTimer::start));
    }

    auto* actions = new QHBoxLayout;
    const auto action = [&](const QString& text, const char* style, const QString& tip,
                            const QString& mode) {
        auto* button = new QPushButton(text);
        button->setObjectName(QString::fromLatin1(style));
        button->setMinimumHeight(44);
        if (!tip.isEmpty()) {
            button->setToolTip(tip);
        }
        connect(button, &QPushButton::clicked, this, [this, mode] { _run_firmware_op(mode); });
        actions->addWidget(button);
        return button;
    };
    flash_plain_btn = action(QStringLiteral("Flash Plaintext (Test)"), "success",
                             QStringLiteral("Flash unencrypted firmware to verify the build boots "
                                            "before encrypting"),
                             QStringLiteral("flash_plain"));
    encrypt_btn =
        action(QStringLiteral("Encrypt Offline"), "primary", {}, QStringLiteral("encrypt"));
    flash_btn = action(QStringLiteral("Flash .enc.bin"), "success", {}, QStringLiteral("flash"));
    // "&&" shows one "&" (a single one would mark a keyboard shortcut).
    enc_flash_btn = action(QStringLiteral("Flash && Encrypt"), "primary",
                           QStringLiteral("Writes the plaintext .bin files, which the chip "
                                          "encrypts as they arrive; burns the key first on a "
                                          "board that has none (it asks before)"),
                           QStringLiteral("encrypt_flash"));
    // The plan of any of the four, nothing written.
    fw_preview_btn = new QPushButton(QStringLiteral("Preview"));
    fw_preview_btn->setMinimumHeight(44);
    auto* previews = new QMenu(fw_preview_btn);
    const std::pair<QPushButton*, const char*> operations[] = {{flash_plain_btn, "flash_plain"},
                                                               {encrypt_btn, "encrypt"},
                                                               {flash_btn, "flash"},
                                                               {enc_flash_btn, "encrypt_flash"}};
    for (const auto& [button, mode] : operations) {
        // The buttons' own names ("&&" shows one "&" in a menu as well).
        connect(previews->addAction(button->text()), &QAction::triggered, this,
                [this, mode = QString::fromLatin1(mode)] { _run_firmware_op(mode, true); });
    }
    fw_preview_btn->setMenu(previews);
    actions->insertWidget(0, fw_preview_btn);
    layout->addLayout(actions);

    layout->addStretch(1);

    QWidget* output = output_section(QStringLiteral("Firmware Log"), fw_log, fw_feed_, fw_progress,
                                     fw_cancel_btn, fw_summary, false);
    return split_page(controls, output, fw_splitter);
}

// A cancelled dialog returns empty text and leaves both the field and the remembered folder as
// they were. The folder key is the one _scan_bins uses, so browsing and scanning start from the
// same place.
void MainWindow::_browse(QLineEdit* field, const QString& filt) {
    const QString chosen = dialogs::choose_open_file(this, QStringLiteral("Select File"), filt,
                                                     last_folder(keys::LAST_FOLDER_FIRMWARE));
    if (!chosen.isEmpty()) {
        field->setText(chosen);
        remember_folder(keys::LAST_FOLDER_FIRMWARE, chosen);
    }
}

void MainWindow::_scan_bins() {
    // In demo mode the selected chip's sample build is where the scan
    // starts (the demo writes one per chip); else where it was last.
    QString start = last_folder(keys::LAST_FOLDER_FIRMWARE);
    if (const QString sample = demo_build_folder(chip_combo->currentData().toString());
        !sample.isEmpty()) {
        start = sample;
    }
    const QString folder =
        dialogs::choose_directory(this, QStringLiteral("Select Arduino Build Output Folder"),
                                  start);
    if (folder.isEmpty()) {
        return;
    }
    remember_folder(keys::LAST_FOLDER_FIRMWARE, folder);
    scan_folder(folder);
}

// Common path for a folder chosen with the button and one dropped on the page. The scan reports
// its progress line by line into the firmware log, and the fields are touched only after it has
// returned without an error.
void MainWindow::scan_folder(const QString& folder) {
    FirmwareSet set;
    try {
        set = scan_arduino_bins(folder, [this](const QString& line) { log_now(fw_log, line); });
    } catch (const EngineError& e) {
        // An unreadable partition table: say so, change nothing.
        log_now(fw_log, QStringLiteral("ERROR: %1").arg(e.description()));
        // The error goes to the log and to a modal box; returning here skips place_firmware, so
        // the paths already entered survive.
        dialogs::message(this, QMessageBox::Warning, QStringLiteral("Validation"), e.description());
        return;
    }
    place_firmware(set);
}

// Copies the paths that were found into their fields. An empty entry means no such image and
// leaves its field alone: a set holding only the application replaces that one path and keeps the
// other three. Only _clear_bins empties fields.
void MainWindow::place_firmware(const FirmwareSet& set) {
    const std::pair<const QString*, QLineEdit*> fields[] = {{&set.bootloader, boot_edit},
                                                            {&set.partition, part_edit},
                                                            {&set.boot_app0, boot_app0_edit},
                                                            {&set.app, app_edit}};
    for (const auto& [value, edit] : fields) {
        if (!value->isEmpty()) {
            edit->setText(*value);
        }
    }
}

// Takes the local paths of one drop. The first folder among them decides: it is scanned and the
// rest of the drop is ignored. With a.bin, build and b.bin dropped together, only build is used.
// Without a folder, firmware_from_files sorts the files into a set.
void MainWindow::drop_firmware(const QStringList& paths) {
    QStringList files;
    for (const QString& path : paths) {
        if (QFileInfo(path).isDir()) {
            scan_folder(path);  // a build folder: scanned as if chosen
            return;
        }
        files << path;
    }
    const FirmwareSet set = firmware_from_files(files);
    place_firmware(set);
    // The two numbers can differ: the first counts the files dropped, the second the images in the
    // set, so the log shows when some files found no place.
    log_now(fw_log, QStringLiteral("Dropped %1 file(s): %2 image(s) placed by name")
                        .arg(files.size())
                        .arg(set.count()));
}

// Sees the page's events before the page does, because _firmware_tab installed this window as its
// filter. Everything except a drag entering or a drop on that page goes to the base class.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != fw_page_ ||
        (event->type() != QEvent::DragEnter && event->type() != QEvent::Drop)) {
        return QMainWindow::eventFilter(watched, event);
    }
    // The cast holds for both event types let through above, as QDragEnterEvent derives from
    // QDropEvent.
    auto* drop = static_cast<QDropEvent*>(event);
    QStringList paths;
    for (const QUrl& url : drop->mimeData()->urls()) {
        if (url.isLocalFile()) {
            paths << url.toLocalFile();
        }
    }
    // Refuses drags without local files, such as a web link, and any drag while the window is not
    // idle, so paths can't change under a running operation. The state is tested again at the
    // drop, since it may have changed after the drag entered.
    if (paths.isEmpty() || state_ != State::Idle) {
        return false;
    }
    // Needed on entry as well as on the drop: Qt delivers no drop to a widget that did not accept
    // the drag. The paths are used only once the drop itself arrives.
    drop->acceptProposedAction();
    if (event->type() == QEvent::Drop) {
        drop_firmware(paths);
    }
    return true;
}

// Clearing a field that held text fires textChanged, so the map follows through the same timer and
// needs no call here.
void MainWindow::_clear_bins() {
    for (QLineEdit* edit : {boot_edit, part_edit, boot_app0_edit, app_edit}) {
        edit->clear();
    }
}

void MainWindow::refresh_flash_map() {
    if (flash_map == nullptr) {
        return;
    }
    const OperationParams params = _params();
    // boot_app0 and the application where the selected table puts them.
    const ImagePlaces places = image_places_for(params.partition, true, true);
    const auto show_place = [](QLabel* label, quint32 address, quint32 usual) {
        label->setText(QStringLiteral("0x%1").arg(QString::number(address, 16).toUpper()));
        label->setToolTip(address == usual ? QString()
                                           : QStringLiteral("Where the partition table puts "
                                                            "it, not the usual 0x%1")
                                                 .arg(QString::number(usual, 16).toUpper()));
    };
    show_place(otadata_label, places.otadata, ADDR_OTADATA);
    show_place(app_label, places.app, ADDR_APP);
    const auto known = board_flash_.constFind(current_port() + QLatin1Char('/') + params.chip);
    flash_map->set_layout(
        flash_layout(given_images(params),
                     known == board_flash_.cend() ? std::nullopt : std::optional<qint64>(*known),
                     params.chip),
        bootloader_addr(params.chip));
}

void MainWindow::_on_chip_changed() {
    const QString chip = chip_combo->currentData().toString();
    boot_label->setText(hex_address(bootloader_addr(chip)));
    flash_map_timer_.start();
    show_firmware_target();
    // The protections name the eFuses this chip burns for them.
    const ChipProfile& profile = chip_profile(chip);
    if (uart_disable != nullptr) {
        uart_disable->setText(
            QStringLiteral("Disable UART download mode (%1)").arg(profile.efuses.download_disable));
    }
    if (jtag_disable != nullptr) {
        jtag_disable->setText(
            QStringLiteral("Disable JTAG for good (%1)%2")
                .arg(profile.efuses.jtag_disable,
                     profile.usb_jtag ? QStringLiteral(": the pins only; the USB-JTAG stays open")
                                      : QString()));
    }
}

// Rewrites the target line from the current chip and port. It does nothing until both the label
// and the port list exist, so it can be called while the window is still being built.
void MainWindow::show_firmware_target() {
    if (fw_target == nullptr || port_combo == nullptr) {
        return;
    }
    const QString port = current_port();
    fw_target->setText(
        QStringLiteral("Target: %1 on %2  \u00b7  chip and port are chosen on the Operations tab")
            .arg(chip_combo->currentText(),
                 port.isEmpty() ? QStringLiteral("no port selected") : port));
}

}  // namespace skarvel
