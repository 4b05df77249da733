#include "ui/production_tab.h"


#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

#include "core/chip_profiles.h"
#include "core/clock.h"
#include "core/constants.h"
#include "core/operations/batch.h"
#include "core/operations/validation.h"
#include "core/tools/demo_mode.h"
#include "ledger/sql_ledger.h"
#include "serial/boot_listener.h"
#include "serial/port_list.h"
#include "ui/dialogs.h"
#include "ui/production_card.h"
#include "ui/settings_keys.h"

namespace skarvel {

namespace {

// The operations that make sense on a bench of boards.
const char* const OPERATIONS[] = {"full",  "encrypt_flash", "release",
                                   "flash_plain", "flash", "chip_info"};
// The least width of a card: its port, chip and MAC on one line.
constexpr int CARD_WIDTH = 300;
constexpr int WATCH_PORTS_MS = 1000;
// The shared log keeps the newest lines; each board's whole log is in the ledger's record.
constexpr int LOG_LINES = 20000;

QHBoxLayout* row(const QString& label, QWidget* field, QWidget* button = nullptr) {
    auto* layout = new QHBoxLayout;
    auto* name = new QLabel(label);
    name->setMinimumWidth(110);
    layout->addWidget(name);
    layout->addWidget(field, 1);
    if (button != nullptr) {
        layout->addWidget(button);
    }
    return layout;
}

// `start`: where the dialog opens while the field is empty.
QPushButton* browse_button(QWidget* parent, QLineEdit* field, const QString& title,
                           const QString& start = {}) {
    auto* button = new QPushButton(QStringLiteral("Browse..."));
    button->setObjectName(QStringLiteral("ghost"));
    QObject::connect(button, &QPushButton::clicked, parent, [parent, field, title, start] {
        const QString chosen = dialogs::choose_directory(
            parent, title, field->text().trimmed().isEmpty() ? start : field->text());
        if (!chosen.isEmpty()) {
            field->setText(QDir::toNativeSeparators(chosen));
        }
    });
    return button;
}

}  // namespace

QString ProductionTab::bench_question(const QString& name, const OperationParams& params) const {
    const QString boards =
        watch->isChecked()
            ? QStringLiteral("%1 board(s) now and every board plugged in while the watch runs")
                  .arg(cards_.size())
            : QStringLiteral("%1 board(s)").arg(cards_.size());
    QStringList what;
    if (can_burn_efuses(name)) {
        what << QStringLiteral("A board without a key gets its own key in %1, burned into its "
                               "eFuses; a board that has one keeps it.")
                    .arg(params.key_per_board);
        if (params.uart_disable) {
            what << QStringLiteral("Then UART download mode is disabled for good on each board "
                                   "seen to boot.");
        }
        if (params.jtag_disable) {
            what << QStringLiteral("Then JTAG is disabled for good on each board seen to boot.");
        }
        if (params.release) {
            what << QStringLiteral("Then release mode on each board seen to boot: it takes only "
                                   "images encrypted with its key afterwards (Secure Download "
                                   "Mode last).");
        }
        if (!params.uart_disable && !params.jtag_disable && !params.release) {
            what << QStringLiteral("No protection is burned (JTAG and download mode stay as they "
                                   "are).");
        }
        what << QStringLiteral("eFuse burns cannot be undone.");
    } else {
        what << QStringLiteral("Each board's whole flash is erased.");
    }
    what << (params.update_prepared
                 ? QStringLiteral("Boards the ledger knows as prepared with other firmware get "
                                  "this firmware.")
                 : QStringLiteral("Boards the ledger knows as prepared with other firmware are "
                                  "refused, not updated."));
    return QStringLiteral("Run %1 on %2?\n\n%3").arg(operation_title(name), boards, what.join(' '));
}

ProductionTab::ProductionTab(BaseParams base, QWidget* parent)
    : QWidget(parent), base_(std::move(base)) {
    monotonic_.start();
    // On a low screen the page scrolls rather than squeezing the cards and
    // the log to slivers.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QScrollArea;
    page->setWidgetResizable(true);
    page->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    page->setWidget(content);
    outer->addWidget(page);
    auto* layout = new QVBoxLayout(content);

    auto* choices = new QGroupBox(QStringLiteral("Every board"));
    auto* form = new QVBoxLayout(choices);
    operation = new QComboBox;
    for (const char* name : OPERATIONS) {
        operation->addItem(operation_title(QLatin1String(name)), QLatin1String(name));
    }
    chip = new QComboBox;
    chip->addItem(QStringLiteral("Found out on each board"), QLatin1String(AUTO_CHIP));
    for (const ChipProfileEntry& entry : CHIP_PROFILES()) {
        chip->addItem(entry.profile.label, entry.id);
    }
    firmware_edit = new QLineEdit;
    firmware_edit->setPlaceholderText(
        QStringLiteral("A build folder, or one with a folder per chip (esp32s3, esp32c3, ...)"));
    keys_edit = new QLineEdit;
    keys_edit->setPlaceholderText(QStringLiteral("Each board's key: <folder>/<MAC>.bin"));
    // Operation and chip share a line: the page keeps its height for the boards.
    auto* what = row(QStringLiteral("Operation"), operation);
    auto* chip_label = new QLabel(QStringLiteral("Chip"));
    what->addSpacing(12);
    what->addWidget(chip_label);
    what->addWidget(chip, 1);
    form->addLayout(what);
    form->addLayout(row(QStringLiteral("Firmware folder"), firmware_edit,
                        browse_button(this, firmware_edit, QStringLiteral("Firmware folder"),
                                      demo_firmware_folder())));
    form->addLayout(row(QStringLiteral("Key folder"), keys_edit,
                        browse_button(this, keys_edit, QStringLiteral("Key folder"))));
    // A board's protections are burned only once it was seen to boot; the
    // names differ per chip, so each board's plan names its own.
    jtag_disable = new QCheckBox(QStringLiteral("Disable JTAG"));
    jtag_disable->setToolTip(QStringLiteral(
        "Burned on each board after its first boot was seen; it cannot be undone"));
    uart_disable = new QCheckBox(QStringLiteral("Disable UART download mode"));
    uart_disable->setToolTip(QStringLiteral(
        "Burned on each board after its first boot was seen: no serial flashing of it ever "
        "after; it cannot be undone"));
    auto* protections = new QHBoxLayout;
    auto* protections_label = new QLabel(QStringLiteral("Then, for good"));
    protections_label->setMinimumWidth(110);
    protections->addWidget(protections_label);
    release = new QCheckBox(QStringLiteral("Release mode"));
    release->setToolTip(QStringLiteral(
        "Full Process and Flash & Encrypt: once a board's firmware is verified and seen to boot, "
        "its release eFuses are burned, Secure Download Mode last; it then takes only images "
        "encrypted with its key"));
    protections->addWidget(jtag_disable);
    protections->addWidget(uart_disable);
    protections->addWidget(release);
    protections->addSpacing(12);

    auto* buttons = new QHBoxLayout;
    start_button = new QPushButton(QStringLiteral("Start All"));
    start_button->setObjectName(QStringLiteral("primary"));
    stop_button = new QPushButton(QStringLiteral("Stop All"));
    ports_button = new QPushButton(QStringLiteral("Refresh Ports"));
    ports_button->setObjectName(QStringLiteral("ghost"));
    watch = new QCheckBox(QStringLiteral("Watch for new boards"));
    watch->setToolTip(QStringLiteral(
        "While the run goes on, start the operation on every board plugged in"));
    update = new QCheckBox(QStringLiteral("Update boards prepared with other firmware"));
    update->setToolTip(QStringLiteral(
        "Without it, a board the ledger knows as prepared with other firmware is refused; one "
        "prepared with this very firmware is skipped either way"));
    protections->addWidget(watch);
    protections->addWidget(update);
    protections->addStretch(1);
    form->addLayout(protections);
    buttons->addWidget(start_button);
    buttons->addWidget(stop_button);
    buttons->addStretch(1);
    buttons->addWidget(ports_button);
    form->addLayout(buttons);
    layout->addWidget(choices);

    totals = new QLabel;
    layout->addWidget(totals);
    card_grid_ = new CardGrid(CARD_WIDTH);
    layout->addWidget(card_grid_, 3);
    log = new QPlainTextEdit;
    log->setObjectName(QStringLiteral("log"));
    log->setReadOnly(true);
    log->setMaximumBlockCount(LOG_LINES);
    log->setPlaceholderText(QStringLiteral("Every board's log, each line with its port."));
    layout->addWidget(log, 2);

    QSettings settings(COMPANY, APP_NAME);
    namespace keys = settings_keys;
    const auto restore = [&settings](const char* key) {
        return settings.value(QLatin1String(key), keys::default_value(key)).toString();
    };
    operation->setCurrentIndex(
        std::max(0, operation->findData(restore(keys::PRODUCTION_OPERATION))));
    chip->setCurrentIndex(std::max(0, chip->findData(restore(keys::PRODUCTION_CHIP))));
    firmware_edit->setText(restore(keys::PRODUCTION_FIRMWARE));
    keys_edit->setText(restore(keys::PRODUCTION_KEYS));
    jtag_disable->setChecked(
        settings.value(QLatin1String(keys::PRODUCTION_JTAG_DISABLE), false).toBool());
    uart_disable->setChecked(
        settings.value(QLatin1String(keys::PRODUCTION_UART_DISABLE), false).toBool());
    release->setChecked(settings.value(QLatin1String(keys::PRODUCTION_RELEASE), false).toBool());

    connect(start_button, &QPushButton::clicked, this, &ProductionTab::start_all);
    connect(stop_button, &QPushButton::clicked, this, &ProductionTab::stop_all);
    connect(ports_button, &QPushButton::clicked, this, &ProductionTab::refresh_ports);
    watch_timer_.setInterval(WATCH_PORTS_MS);
    connect(&watch_timer_, &QTimer::timeout, this, &ProductionTab::watch_ports);
    // Boards per hour moves on while the boards work.
    totals_timer_.setInterval(1000);
    connect(&totals_timer_, &QTimer::timeout, this, &ProductionTab::show_totals);
    refresh_ports();
    update_controls();
}

// The hooks capture this and are called from the boards' threads, so the batch is cancelled and
// waited for before the members go. Calls still queued for this object are discarded by Qt when it
// is destroyed.
ProductionTab::~ProductionTab() {
    if (batch_) {
        batch_->cancel_all();
        batch_->wait();
    }
}

// An active watch counts as running even with no board at work, which keeps the choices locked
// between two boards.
bool ProductionTab::running() const {
    return running_ > 0 || watch_timer_.isActive();
}

// Blocking keeps a new run from starting; it does not stop one that is going on.
void ProductionTab::set_blocked(bool blocked) {
    blocked_ = blocked;
    update_controls();
}

QList<ProductionCard*> ProductionTab::cards() const {
    QList<ProductionCard*> list;
    for (QWidget* widget : card_grid_->cards()) {
        if (auto* card = qobject_cast<ProductionCard*>(widget)) {
            list << card;
        }
    }
    return list;
}

ProductionCard* ProductionTab::card(const QString& port) const {
    // Gives a null pointer for a port that has no card.
    return cards_.value(port);
}

ProductionCard* ProductionTab::add_card(const QString& port) {
    if (ProductionCard* known = cards_.value(port)) {
        return known;
    }
    auto* card = new ProductionCard(port);
    card_grid_->add(card);
    cards_.insert(port, card);
    return card;
}

void ProductionTab::refresh_ports() {
    if (running()) {
        return;
    }
    card_grid_->clear();
    cards_.clear();
    for (const SerialPortEntry& port : present_ports()) {
        add_card(port.name);
    }
    show_totals();
    update_controls();
}

QString ProductionTab::chosen(OperationParams* params, FirmwareByChip* per_chip) const {
    *params = base_ ? base_() : OperationParams();
    params->port.clear();
    // The protections shown on this tab, never those ticked elsewhere.
    params->jtag_disable = jtag_disable->isChecked();
    params->uart_disable = uart_disable->isChecked();
    params->release = release->isChecked();
    params->chip = chip->currentData().toString();
    params->key_per_board = keys_edit->text().trimmed();
    params->key_file.clear();
    params->skip_prepared = true;
    params->update_prepared = update->isChecked();
    const QString name = operation->currentData().toString();
    const QString folder = firmware_edit->text().trimmed();
    FirmwareSet set;
    per_chip->clear();
    if (!folder.isEmpty()) {
        if (!QFileInfo(folder).isDir()) {
            return QStringLiteral("No such firmware folder: %1").arg(folder);
        }
        if (params->chip == QLatin1String(AUTO_CHIP)) {
            *per_chip = firmware_by_chip(folder);
        }
        // A fixed chip takes the folder named after it where there is one.
        const QString own = QDir(folder).filePath(params->chip);
        set = scan_arduino_bins(QFileInfo(own).isDir() ? own : folder);
    }
    use_images(*params, set);
    if (can_burn_efuses(name) && params->key_per_board.isEmpty()) {
        return QStringLiteral("Choose the key folder: each board gets its own key there.");
    }
    OperationParams checked = *params;
    checked.port = QStringLiteral("(each board)");
    return validate_per_chip(name, checked, *per_chip, folder).value_or(QString());
}

void ProductionTab::start_all() {
    if (running() || blocked_) {
        return;
    }
    refresh_ports();
    OperationParams params;
    FirmwareByChip per_chip;
    if (const QString problem = chosen(&params, &per_chip); !problem.isEmpty()) {
        dialogs::message(this, QMessageBox::Warning, QStringLiteral("Production"), problem);
        return;
    }
    const QString name = operation->currentData().toString();
    if (cards_.isEmpty() && !watch->isChecked()) {
        dialogs::message(this, QMessageBox::Information, QStringLiteral("Production"),
                         QStringLiteral("No board is connected. Plug boards in, or tick "
                                        "\"Watch for new boards\" to start each as it appears."));
        return;
    }
    // One question for the bench: the boards cannot each ask while the
    // others run. Every board's own checks still run before its first burn.
    if (asks_first(name)) {
        // As a single run asks: the button says what it does, and Cancel,
        // the default, does nothing.
        dialogs::MessageBoxRequest request;
        request.icon = QMessageBox::Warning;
        request.title = QStringLiteral("Production");
        request.text = bench_question(name, params);
        const QString act = can_burn_efuses(name) ? QLatin1String(BURN_ACTION)
                                                  : QLatin1String(ERASE_ACTION);
        request.action_buttons = {act};
        request.standard_buttons = QMessageBox::Cancel;
        request.default_button = QMessageBox::Cancel;
        if (dialogs::show_message_box(this, request).action != act) {
            return;
        }
    }
    remember();

    BatchRun::Hooks hooks;
    // From each board's thread to this one.
    hooks.log = [this](const QString& port, const QString& line) {
        // Stamped when said, not when the window gets round to it.
        const QString stamped = stamped_line(line);
        QMetaObject::invokeMethod(this, [this, port, line, stamped] { take_line(port, line, stamped); },
                                  Qt::QueuedConnection);
    };
    hooks.progress = [this](const QString& port, const ProgressSnapshot& progress) {
        QMetaObject::invokeMethod(this, [this, port, progress] { take_progress(port, progress); },
                                  Qt::QueuedConnection);
    };
    hooks.finished = [this](const BoardRun& run) {
        QMetaObject::invokeMethod(this, [this, run] { take_end(run); }, Qt::QueuedConnection);
    };
    if (batch_) {
        batch_->wait();  // every board of the last run has ended already
    }
    batch_ = std::make_unique<BatchRun>(
        name, params, hooks,
        BatchSetup{ledger_, FrontEnd::Window, per_chip, false, listen_for_boot});
    batch_operation_ = name;
    log->clear();
    done_ = failed_ = skipped_ = 0;
    bench_time_.reset();
    for (ProductionCard* card : std::as_const(cards_)) {
        start_board(card->port());
    }
    if (watch->isChecked()) {
        known_ports_ = QSet<QString>(cards_.keyBegin(), cards_.keyEnd());
        watch_timer_.start();
    }
    totals_timer_.start();
    show_totals();
    update_controls();
    emit running_changed(true);
}

bool ProductionTab::start_board(const QString& port) {
    if (!batch_ || !batch_->start(port)) {
        return false;  // a run on it goes on still
    }
    add_card(port)->start();
    ++running_;
    bench_time_.board_started(monotonic_.elapsed());
    return true;
}

void ProductionTab::stop_all() {
    // Stopped first, so that no further board is started and running() depends on the working
    // boards alone.
    watch_timer_.stop();
    if (batch_) {
        batch_->cancel_all();
    }
    if (running_ > 0) {
        log->appendPlainText(stamped_line(QStringLiteral(
            "Stopping every board; eFuse burns in progress finish first.")));
    }
    // With no board at work there is no take_end() to come that could close the run, so it is
    // closed here. Otherwise the last board's end does it.
    if (running_ == 0) {
        run_ended();
    } else {
        show_totals();
        update_controls();
    }
}

void ProductionTab::watch_ports() {
    QSet<QString> now;
    for (const SerialPortEntry& port : present_ports()) {
        now.insert(port.name);
    }
    for (const QString& port : std::as_const(now)) {
        // A port that appeared: a board plugged in, or plugged in again.
        if (!known_ports_.contains(port) && start_board(port)) {
            log->appendPlainText(stamped_line(QStringLiteral("New board on %1: starting %2")
                                                  .arg(port, operation_title(batch_operation_))));
        }
    }
    // Replaced, not added to: a port that has vanished is forgotten, and a board plugged in there
    // later counts as new again.
    known_ports_ = now;
    show_totals();
}

// The log gets the stamped text with the port in front; the card gets the bare line, from which it
// reads the chip and the MAC.
void ProductionTab::take_line(const QString& port, const QString& line, const QString& stamped) {
    log->appendPlainText(QStringLiteral("[%1] %2").arg(port, stamped));
    if (ProductionCard* card = cards_.value(port)) {
        card->take_line(line);
    }
}

void ProductionTab::take_progress(const QString& port, const ProgressSnapshot& progress) {
    if (ProductionCard* card = cards_.value(port)) {
        card->show_progress(progress);
    }
}

void ProductionTab::take_end(const BoardRun& run) {
    if (ProductionCard* card = cards_.value(run.port)) {
        card->finish(run);
        card_grid_->keep_two_rows();  // its whole message, wrapped, stays in view
    }
    // Counted as they end: a port can see several boards in a watch.
    if (!run.result.success) {
        ++failed_;
    } else if (run.result.message.startsWith(QLatin1String("Skipped:"))) {
        ++skipped_;
    } else {
        ++done_;
    }
    --running_;
    bench_time_.board_ended(monotonic_.elapsed());
    show_totals();
    update_controls();
    emit board_finished(run.port, run.result.success);
    if (!running()) {
        run_ended();
    }
}

void ProductionTab::run_ended() {
    totals_timer_.stop();
    show_totals();
    update_controls();
    emit running_changed(false);
}

QString ProductionTab::outcome() const {
    if (running()) {
        return QStringLiteral("Running");
    }
    if (failed_ > 0) {
        return QStringLiteral("Finished with failures");
    }
    if (batch_ && batch_->cancelled()) {
        return QStringLiteral("Stopped");
    }
    return QStringLiteral("Complete");
}

void ProductionTab::show_totals() {
    QString text = QStringLiteral("%1 board(s) · Done: %2 · Failed: %3 · Running: %4")
                       .arg(cards_.size())
                       .arg(done_)
                       .arg(failed_)
                       .arg(running_);
    if (skipped_ > 0) {
        text += QStringLiteral(" · Skipped (prepared before): %1").arg(skipped_);
    }
    // Boards prepared in this run, over the time boards were running.
    if (done_ > 0) {
        text += QStringLiteral(" · %1 boards per hour")
                    .arg(bench_time_.per_hour(done_, monotonic_.elapsed()));
    }
    if (watch_timer_.isActive()) {
        text += QStringLiteral(" · watching for new boards");
    }
    totals->setText(text);
}

void ProductionTab::update_controls() {
    const bool busy = running();
    start_button->setEnabled(!busy && !blocked_);
    stop_button->setEnabled(busy && !(batch_ && batch_->cancelled()));
    ports_button->setEnabled(!busy);
    for (QWidget* choice : std::initializer_list<QWidget*>{
             operation, chip, firmware_edit, keys_edit, watch, update, jtag_disable,
             uart_disable, release}) {
        choice->setEnabled(!busy);
    }
}

void ProductionTab::remember() {
    QSettings settings(COMPANY, APP_NAME);
    namespace keys = settings_keys;
    settings.setValue(QLatin1String(keys::PRODUCTION_OPERATION), operation->currentData());
    settings.setValue(QLatin1String(keys::PRODUCTION_CHIP), chip->currentData());
    settings.setValue(QLatin1String(keys::PRODUCTION_FIRMWARE), firmware_edit->text().trimmed());
    settings.setValue(QLatin1String(keys::PRODUCTION_KEYS), keys_edit->text().trimmed());
    settings.setValue(QLatin1String(keys::PRODUCTION_JTAG_DISABLE), jtag_disable->isChecked());
    settings.setValue(QLatin1String(keys::PRODUCTION_UART_DISABLE), uart_disable->isChecked());
    settings.setValue(QLatin1String(keys::PRODUCTION_RELEASE), release->isChecked());
}

}  // namespace skarvel
