// The Operations page: the five operations, chip and port, the key file, the
// log; plus the port list and the key file dialog.

#include <QButtonGroup>
#include <QCheckBox>
#include <algorithm>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTextEdit>
#include <QVBoxLayout>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/tools/demo_mode.h"
#include "core/errors.h"
#include "core/board/key_files.h"
#include "ui/dialogs.h"
#include "ui/log_feed.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "serial/port_list.h"

namespace skarvel {

// Builds the operations page of the main window and answers what its fields mean: which port is
// chosen, and whether one key file or a folder of keys is in use. The page builder creates the
// widgets and keeps them in members, and the other methods read or change those members. Combo
// boxes carry an id or a bare port name as item data behind the visible label, and lookups go by
// that data. The default key path is asked for while the page is built; an engine error there
// becomes a stored warning and an empty field, so that building goes on.
QString MainWindow::startup_key_path(const QString& wanted) {
    try {
        return key_field_path(wanted);  // empty: the default key path
    } catch (const EngineError& e) {
        // The window still opens; generating a key needs a place chosen first.
        key_folder_warning_ = QStringLiteral(
                                  "The default key folder cannot be created:\n%1\n\n"
                                  "Choose where the key file goes (Browse on the "
                                  "Operations tab) before generating a key.")
                                  .arg(e.description());
        return {};
    }
}

QWidget* MainWindow::_operations_tab() {
    op_modes = {
        {"Generate Key", "generate_key", "Create a new 256-bit AES encryption key"},
        {"Burn Key to Efuse", "burn_key", "Program the key into the chip (permanent)"},
        {"Encrypt Binaries", "encrypt", "Encrypt .bin files with your key"},
        {"Flash Encrypted", "flash", "Write encrypted files to device flash"},
        {"Full Process", "full", "Generate key, burn, encrypt, and flash in one run"},
        {"Release Mode", "release", "Lock a prepared board to its key (permanent)"},
    };
    // Two columns over the log: what to do (and the protections it may
    // burn) beside where and with which key, so that every control fits a
    // laptop screen and the log gets the height that is left.
    auto* controls = new QWidget;
    auto* columns = new QHBoxLayout(controls);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(12);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    left->setSpacing(10);
    right->setSpacing(10);
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);

    auto* select = new QGroupBox(QStringLiteral("Select Operation"));
    select->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* modes = new QVBoxLayout(select);
    modes->setSpacing(4);
    op_group = new QButtonGroup(this);
    op_group->setExclusive(true);
    for (int id = 0; id < op_modes.size(); ++id) {
        const OperationMode& mode = op_modes.at(id);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        auto* radio = new QRadioButton(mode.label);
        radio->setMinimumHeight(24);
        radio->setChecked(mode.operation == QLatin1String("full"));
        op_group->addButton(radio, id);
        auto* description = new QLabel(mode.description);
        description->setMinimumHeight(24);
        description->setStyleSheet(
            QStringLiteral("color: %1; background: transparent;").arg(COLORS.text_muted));
        row->addWidget(radio);
        row->addWidget(description, 1);
        modes->addLayout(row);
    }
    // Under the operations that burn them; unchecked at every start and
    // never stored, so that nobody burns them by leaving a box ticked.
    auto* protections = new QLabel(QStringLiteral("Protections, burned after the key:"));
    protections->setObjectName(QStringLiteral("note"));
    protections->setToolTip(QStringLiteral("Burn Key to Efuse, Full Process and Flash & Encrypt "
                                           "burn them; they are unchecked at every start"));
    modes->addSpacing(6);
    modes->addWidget(protections);
    uart_disable = new QCheckBox;
    jtag_disable = new QCheckBox;
    modes->addWidget(uart_disable);
    modes->addWidget(jtag_disable);
    release_mode = new QCheckBox(QStringLiteral(
        "Release mode once it boots: only images encrypted with its key, Secure Download Mode"));
    release_mode->setToolTip(QStringLiteral(
        "Full Process and Flash & Encrypt: after the firmware is verified and seen to boot, the "
        "chip's release eFuses are burned (no plaintext reflash, no on-chip encryption or "
        "read-back over serial, JTAG off), Secure Download Mode last. Unchecked at every start."));
    modes->addWidget(release_mode);
    left->addWidget(select);
    left->addStretch(1);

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
    grid->addWidget(chip_combo, 0, 1, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("Serial Port")), 1, 0);
    port_combo = new QComboBox;
    port_combo->setEditable(true);
    grid->addWidget(port_combo, 1, 1);
    auto* refresh = new QPushButton(QStringLiteral("Refresh"));
    refresh->setObjectName(QStringLiteral("ghost"));
    connect(refresh, &QPushButton::clicked, this, &MainWindow::_populate_all_ports);
    grid->addWidget(refresh, 1, 2);
    // Connecting resets the board, so the chip is asked only on request.
    detect_btn = new QPushButton(QStringLiteral("Detect"));
    detect_btn->setObjectName(QStringLiteral("ghost"));
    detect_btn->setToolTip(QStringLiteral(
        "Ask the board on this port which chip it is (this resets the board into its "
        "bootloader)"));
    connect(detect_btn, &QPushButton::clicked, this, &MainWindow::_detect_chip);
    grid->addWidget(detect_btn, 1, 3);
    chip_info_btn = new QPushButton(QStringLiteral("Read Chip Info"));
    chip_info_btn->setObjectName(QStringLiteral("ghost"));
    connect(chip_info_btn, &QPushButton::clicked, this, &MainWindow::_read_chip_info);
    grid->addWidget(chip_info_btn, 2, 1);
    erase_btn = new QPushButton(QStringLiteral("Erase Flash"));
    erase_btn->setObjectName(QStringLiteral("ghost"));
    erase_btn->setToolTip(QStringLiteral("Erase the board's whole flash (asks first; refused "
                                         "while flash encryption is on)"));
    connect(erase_btn, &QPushButton::clicked, this, &MainWindow::_erase_flash);
    grid->addWidget(erase_btn, 2, 2, 1, 2);
    // A board named on the Devices tab (one in Secure Download Mode shows
    // no MAC), until cleared.
    named_board = new QLabel;
    named_board->setObjectName(QStringLiteral("note"));
    named_board->setWordWrap(true);
    named_clear = new QPushButton(QStringLiteral("Clear"));
    named_clear->setObjectName(QStringLiteral("ghost"));
    connect(named_clear, &QPushButton::clicked, this, [this] { name_board({}); });
    grid->addWidget(named_board, 3, 0, 1, 3);
    grid->addWidget(named_clear, 3, 3);
    named_board->hide();
    named_clear->hide();
    grid->setColumnStretch(1, 1);
    right->addWidget(connection);

    auto* key_group = new QGroupBox(QStringLiteral("Encryption Key"));
    auto* key_grid = new QGridLayout(key_group);
    // One key file for every board, or a folder of keys, one per board,
    // named after its MAC.
    key_mode = new QComboBox;
    key_mode->addItem(QStringLiteral("Key File"), QStringLiteral("file"));
    key_mode->addItem(QStringLiteral("Key per Board"), QStringLiteral("board"));
    key_mode->setToolTip(QStringLiteral(
        "Key File: one key file for every board. Key per Board: a folder of key files, each "
        "named after its board's MAC (4827E2123456.bin), made for a blank chip and picked by "
        "reading the board"));
    key_grid->addWidget(key_mode, 0, 0);
    key_edit = new QLineEdit(startup_key_path(QString()));
    key_grid->addWidget(key_edit, 0, 1);
    key_folder_edit = new QLineEdit;
    key_folder_edit->setPlaceholderText(QStringLiteral("Folder of the boards' key files"));
    key_grid->addWidget(key_folder_edit, 0, 1);
    auto* browse = new QPushButton(QStringLiteral("Browse"));
    connect(browse, &QPushButton::clicked, this, &MainWindow::_browse_key);
    key_grid->addWidget(browse, 0, 2);
    connect(key_mode, &QComboBox::currentIndexChanged, this, &MainWindow::show_key_mode);
    generate_key_btn = new QPushButton(QStringLiteral("Generate New Key"));
    generate_key_btn->setObjectName(QStringLiteral("primary"));
    connect(generate_key_btn, &QPushButton::clicked, this, &MainWindow::_quick_generate_key);
    key_grid->addWidget(generate_key_btn, 1, 1, 1, 2);
    key_grid->setColumnStretch(1, 1);
    right->addWidget(key_group);
    show_key_mode();

    execute_btn = new QPushButton(QStringLiteral("Execute Selected Operation"));
    execute_btn->setObjectName(QStringLiteral("primary"));
    execute_btn->setMinimumHeight(44);
    connect(execute_btn, &QPushButton::clicked, this, [this] { _execute_operation(); });
    preview_btn = new QPushButton(QStringLiteral("Preview"));
    preview_btn->setMinimumHeight(44);
    preview_btn->setToolTip(QStringLiteral("Check everything and show the plan in the log: each "
                                           "step with its command, every eFuse that would "
                                           "change. Nothing is written."));
    connect(preview_btn, &QPushButton::clicked, this, [this] { _execute_operation(true); });
    auto* run_row = new QHBoxLayout;
    run_row->addWidget(preview_btn);
    run_row->addWidget(execute_btn, 1);
    right->addLayout(run_row);
    right->addStretch(1);

    QWidget* output = output_section(QStringLiteral("Output Log"), log_area, ops_feed_, progress,
                                     cancel_btn, ops_summary, true);
    return split_page(controls, output, ops_splitter);
}

// An id that is not in the list leaves the current choice as it is, because findData returns -1.
void MainWindow::_select_chip(const QString& chip_id) {
    const int index = chip_combo->findData(chip_id);
    if (index >= 0) {
        chip_combo->setCurrentIndex(index);
    }
}

void MainWindow::_populate_all_ports() {
    const QList<SerialPortEntry> ports = present_ports();
    // Read before clear(), which removes the items and the text that current_port() works from.
    const QString remembered = current_port();
    port_combo->clear();
    if (ports.isEmpty()) {
        // With nothing connected the field ends up empty, and a port typed earlier is dropped too.
        port_combo->setEditText(QString());
        return;
    }
    // Each item shows the port and its USB description; its data is the
    // port's name alone, which is what the tools are given.
    for (const SerialPortEntry& port : ports) {
        port_combo->addItem(port_label(port), port.name);
    }
    // Keeps the user's port across a refresh: with COM5 remembered and COM3, COM5 listed, index 1
    // is chosen. If it is gone or was typed and is not listed, the search gives -1 and the first
    // port stays current, as Qt selects the first item added to an empty combo box.
    if (const int index = port_combo->findData(remembered); index >= 0) {
        port_combo->setCurrentIndex(index);
    }
}

QString MainWindow::current_port() const {
    const QString text = port_combo->currentText().trimmed();
    // The index alone is not enough: while someone types in an editable combo box it can still
    // point at the item picked before. Hence the comparison of the text with that item's label,
    // both trimmed.
    const int index = port_combo->currentIndex();
    // An item shown as it was listed means that item's port; anything else
    // was typed, and is the port as typed.
    if (index >= 0 && text == port_combo->itemText(index).trimmed()) {
        // For an item labelled "COM5 (USB Serial)" with the data "COM5", this gives "COM5", not
        // the label.
        return port_combo->itemData(index).toString();
    }
    return text;
}

void MainWindow::_browse_key() {
    if (key_per_board_mode()) {
        const QString folder = dialogs::choose_directory(
            this, QStringLiteral("Choose the Folder of the Boards' Keys"),
            key_folder_edit->text().trimmed());
        // An empty answer means the dialog was cancelled, and the field keeps its text. The file
        // dialog below follows the same rule.
        if (!folder.isEmpty()) {
            key_folder_edit->setText(folder);
        }
        return;
    }
    QString start = key_edit->text().trimmed();
    if (start.isEmpty()) {
        // An empty field makes the dialog start at the default key path. Should that fail again,
        // start stays empty and the warning text is written anew.
        start = startup_key_path(QString());
    }
    QString chosen =
        dialogs::choose_save_file(this, QStringLiteral("Choose Key File Location"), start,
                                  QStringLiteral("Key Files (*.bin);;All Files (*)"));
    if (chosen.isEmpty()) {
        return;
    }
    // The suffix is added unless it is there in either case: "board" becomes "board.bin",
    // "board.BIN" stays, and "board.txt" becomes "board.txt.bin".
    if (!chosen.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive)) {
        chosen += QStringLiteral(".bin");
    }
    key_edit->setText(chosen);
}

// The null check allows a call before the page is built; the answer is then false, meaning a
// single key file.
bool MainWindow::key_per_board_mode() const {
    return key_mode != nullptr && key_mode->currentData().toString() == QLatin1String("board");
}

// Needs both key fields and the generate button to exist. It only hides and shows, so each field
// keeps its text when the mode is switched and switched back.
void MainWindow::show_key_mode() {
    const bool per_board = key_per_board_mode();
    key_edit->setVisible(!per_board);
    key_folder_edit->setVisible(per_board);
    // Keys per board are made for each blank board by the operation itself.
    generate_key_btn->setVisible(!per_board);
}

}  // namespace skarvel
