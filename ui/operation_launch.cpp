// Starting an operation from either operation page, following it, and its
// end: parameters, confirmation, validation, the worker, cancel, and the
// state that decides which controls may start another one.

#include <QLabel>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextEdit>

#include <QDateTime>
#include <QDir>

#include "core/chip_profiles.h"
#include "core/clock.h"
#include "core/operations/operation.h"
#include "core/operations/validation.h"
#include "ui/dialogs.h"
#include "ui/log_feed.h"
#include "ui/main_window.h"
#include "ui/production_tab.h"
#include "ledger/sql_ledger.h"
#include "ui/devices_tab.h"
#include "ui/settings_keys.h"
#include "ui/theme.h"
#include "ui/tool_set_list.h"
#include "ui/run_progress.h"
#include "ui/worker.h"

namespace skarvel {

namespace {

// Eight seconds for messages about something that has ended. The "Running: ..." message passes no
// timeout, so it stays until another message replaces it.
constexpr int STATUS_MESSAGE_MS = 8000;

// The opening words by which _on_finished recognises a success message that carries a key file's
// path. All text after them is taken as the path, so they must match the operation's wording to
// the letter, the trailing space aside.
const char* const KEY_GENERATED = "Key generated: ";

}  // namespace

// The button ids in op_group double as indexes into op_modes, so both must be filled in the same
// order. With no button checked Qt reports the id -1, which the range check turns into "nothing
// selected".
std::optional<QString> MainWindow::_selected_mode() const {
    const int id = op_group->checkedId();
    if (id < 0 || id >= op_modes.size()) {
        return std::nullopt;
    }
    return op_modes.at(id).operation;
}

OperationParams MainWindow::_params() const {
    OperationParams params;
    params.key_file = key_edit->text().trimmed();
    params.port = current_port();
    params.chip =
        chip_combo->currentIndex() >= 0 ? chip_combo->currentData().toString() : QString();
    params.bootloader = boot_edit->text().trimmed();
    params.partition = part_edit->text().trimmed();
    params.boot_app0 = boot_app0_edit->text().trimmed();
    params.app = app_edit->text().trimmed();
    params.baud = baud_combo->currentText().trimmed();
    params.tools = tool_sets->chosen();
    params.esptool_path = tool_dir_param(esptool_path->text());
    params.espefuse_path = tool_dir_param(espefuse_path->text());
    params.uart_disable = uart_disable->isChecked();
    params.jtag_disable = jtag_disable->isChecked();
    params.release = release_mode->isChecked();
    params.board_mac = named_mac_;
    params.boot_watch = boot_watch->isChecked();
    params.boot_baud = boot_baud_param();
    if (key_per_board_mode()) {
        params.key_per_board = key_folder_edit->text().trimmed();
    }
    return params;
}

// Empty when the operation may start, otherwise the text to show the user.
std::optional<QString> MainWindow::_validate(const QString& mode,
                                             const OperationParams& params) const {
    return validate_operation(mode, params);
}

bool MainWindow::_confirm_plan(const Plan& plan) {
    // Nobody is there to answer while the window closes for a log-out.
    if (unattended_close_ || state_ == State::Closing) {
        return false;
    }
    // The button says what it does; Cancel is the default, so Enter burns
    // nothing.
    dialogs::MessageBoxRequest request;
    request.icon = QMessageBox::Warning;
    request.title = plan.key_in_boards > 0 ? QStringLiteral("Key in boards")
                    : plan.erases()        ? QStringLiteral("Erase the whole flash")
                    : plan.burns()         ? QStringLiteral("Permanent change")
                                           : QStringLiteral("Write without verification");
    request.text = confirmation_text(plan);
    // Partition by partition, what encryption covers, behind the one line.
    if (plan.coverage) {
        request.detailed_text = plan.coverage->details().join(QLatin1Char('\n')) +
                                QStringLiteral("\n\n") + coverage_advice();
    }
    const QString act = plan.key_in_boards > 0 ? QLatin1String(NEW_KEY_ACTION)
                        : plan.erases()        ? QLatin1String(ERASE_ACTION)
                        : plan.burns()         ? QLatin1String(BURN_ACTION)
                                               : QLatin1String(WRITE_ACTION);
    request.action_buttons = {act};
    request.standard_buttons = QMessageBox::Cancel;
    request.default_button = QMessageBox::Cancel;
    // Writes that cannot be verified need the box ticked as well.
    if (plan.unverified) {
        request.check_box = QStringLiteral("Write without verification (Secure Download Mode)");
    }
    const dialogs::MessageBoxAnswer answer = dialogs::show_message_box(this, request);
    return answer.action == act && (!plan.unverified || answer.checked);
}

void MainWindow::_start_worker(const QString& mode, const OperationParams& params,
                               QTextEdit* log_widget, RunProgress* busy, QPushButton* cancel,
                               const QList<QPushButton*>& buttons, bool dry_run) {
    if (!idle()) {
        return;  // one operation at a time: two must never share a port
    }
    if (const auto message = _validate(mode, params)) {
        // Images missing: the way to find them is one click away.
        const QString scan = QStringLiteral("Scan Build Folder...");
        dialogs::MessageBoxRequest request;
        request.icon = QMessageBox::Warning;
        request.title = QStringLiteral("Validation");
        request.text = *message;
        if (message->startsWith(QLatin1String("All four binaries are required"))) {
            request.action_buttons = {scan};
        }
        if (dialogs::show_message_box(this, request).action == scan) {
            tabs->setCurrentIndex(1);
            _scan_bins();
        }
        return;
    }
    _active_progress = busy;
    _active_cancel = cancel;
    _active_log = log_widget;
    _active_buttons = buttons;
    busy->start();
    cancel->show();
    // Disabling the focused button would hand the focus on down the page.
    focus_before_run_ = QApplication::focusWidget();
    cancel->setFocus(Qt::OtherFocusReason);
    set_state(State::Running);
    _set_status(QStringLiteral("Running"), COLORS.warning);
    // The start-up text would otherwise still say "Ready" during the run.
    active_title_ = operation_title(mode);
    statusBar()->showMessage(QStringLiteral("Running: %1").arg(active_title_));

    // On a low screen the page scrolls: bring the log into view, with its
    // buttons (the group around it).
    for (QWidget* w = log_widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            area->ensureWidgetVisible(log_widget->parentWidget(), 0, 0);
            break;
        }
    }
    // The last run's summary would speak of a board this run may change.
    if (QFrame* old = (log_widget == fw_log ? fw_summary : ops_summary).box) {
        old->hide();
    }
    LogFeed* feed = feed_for(log_widget);
    feed->reset();
    feed->append(stamped_line((dry_run ? QStringLiteral("Preview: %1 (nothing is written)")
                                       : QStringLiteral("Starting: %1"))
                                  .arg(active_title_)));
    feed->flush();

    worker = std::make_unique<Worker>(mode, params);
    worker->ledger = ledger();
    worker->dry_run = dry_run;
    // Asked once the checks have passed, so the question names what will burn.
    worker->confirm_with(this, [this](const Plan& plan) { return _confirm_plan(plan); });
    // Lines go straight into the feed's buffer on the worker's thread; the
    // feed writes them into the pane in batches on this one.
    connect(worker.get(), &Worker::log_signal, feed, &LogFeed::append, Qt::DirectConnection);
    connect(worker.get(), &Worker::progress_signal, busy, &RunProgress::show_progress);
    connect(worker.get(), &Worker::finished_signal, this, &MainWindow::_on_finished);
    worker->start();
}

void MainWindow::_on_finished(bool success, const QString& message) {
    LogFeed* feed = feed_for(_active_log);
    if (!feed->idle()) {
        // Every line of the run is in its pane before its end is shown.
        connect(
            feed, &LogFeed::drained, this,
            [this, success, message] { _on_finished(success, message); }, Qt::SingleShotConnection);
        return;
    }
    if (worker) {
        worker->wait();  // the thread ends right after its last signal
    }
    if (success && message.startsWith(QLatin1String(KEY_GENERATED))) {
        const QString path = message.mid(int(qstrlen(KEY_GENERATED))).trimmed();
        if (!path.isEmpty()) {
            key_edit->setText(path);
        }
    }
    _save_settings();
    if (success) {
        ledger_mended_ = false;  // it took a run's records again
    }
    if (ledger_ && ledger_->lost()) {
        ledger_changed_ = false;
        mend_ledger();
    } else if (ledger_changed_) {
        ledger_changed_ = false;
        open_ledger();
    } else if (devices != nullptr) {
        devices->refresh();  // the run's record, and its board
    }
    const bool closing = state_ == State::Closing;
    // A run that ends short after a cancel was stopped, not broken.
    const bool cancelled = !success && worker && worker->cancel_requested();
    set_state(State::Idle);
    // The focus goes back before the Cancel button that holds it is hidden.
    if (focus_before_run_ && focus_before_run_->isEnabled() && focus_before_run_->isVisible()) {
        focus_before_run_->setFocus(Qt::OtherFocusReason);
    }
    if (_active_progress != nullptr) {
        _active_progress->stop();
    }
    if (_active_cancel != nullptr) {
        _active_cancel->hide();
    }
    // The chip the board said it is, where that is not the selected one.
    const QString other_chip = [this] {
        const QString found = worker ? worker->result().chip_found : QString();
        return found.isEmpty() || found == chip_combo->currentData().toString() ? QString()
                                                                                : found;
    }();
    const bool detecting = worker && worker->operation == QLatin1String("detect_chip");
    if (worker && worker->result().flash_size) {
        board_flash_[worker->params.port + QLatin1Char('/') + worker->params.chip] =
            *worker->result().flash_size;
        refresh_flash_map();
    }
    // The summary and the log's end are in view before any dialog opens.
    show_summary(success, cancelled, message);
    if (_active_log != nullptr) {
        _active_log->verticalScrollBar()->setValue(_active_log->verticalScrollBar()->maximum());
    }
    if (worker->dry_run && !cancelled) {
        // A preview wrote nothing: the summary and the log say what would run.
        // Refused by its checks, or not even checked (a busy port, a tool missing).
        const bool refused = message.startsWith(QLatin1String("Dry run: it would be refused"));
        _set_status(success    ? QStringLiteral("Ready")
                    : refused ? QStringLiteral("Would be refused")
                              : QStringLiteral("Failed"),
                    success ? COLORS.success : refused ? COLORS.warning : COLORS.error);
        preview_status_ = !success;
        statusBar()->showMessage(message, STATUS_MESSAGE_MS);
        const QString title = QStringLiteral("Preview: %1").arg(active_title_);
        if (!success && !closing && !other_chip.isEmpty()) {
            offer_chip(other_chip, title, message, QMessageBox::Warning);
        } else if (!success && !closing) {
            dialogs::message(this, QMessageBox::Warning, title, message);
        }
    } else if (success) {
        // Done, but with something the user must know (a write NOT
        // verified, a first boot NOT seen): not shown as all well.
        const bool caveat = message.contains(QLatin1String(" NOT "));
        _set_status(QStringLiteral("Complete"), caveat ? COLORS.warning : COLORS.success);
        statusBar()->showMessage(QStringLiteral("Success: %1").arg(message), STATUS_MESSAGE_MS);
        if (detecting && !closing) {
            if (other_chip.isEmpty()) {
                dialogs::message(this, QMessageBox::Information, active_title_,
                                 QStringLiteral("%1, the selected Target Chip.").arg(message));
            } else {
                offer_chip(other_chip, active_title_,
                           QStringLiteral("%1, but the Target Chip is %2.")
                               .arg(message, chip_combo->currentText()),
                           QMessageBox::Question);
            }
        }
    } else if (message == QLatin1String(NOT_CONFIRMED)) {
        // The user said no: nothing failed.
        _set_status(QStringLiteral("Ready"), COLORS.success);
        statusBar()->showMessage(message, STATUS_MESSAGE_MS);
    } else if (cancelled) {
        // What the board is left with, where the engine knows it.
        const QString text =
            QStringLiteral("%1 was cancelled before it finished. %2")
                .arg(active_title_,
                     message.contains(QLatin1String(WRITE_INCOMPLETE))
                         ? QLatin1String(WRITE_INCOMPLETE)
                         : QLatin1String("Every step the log shows as done was done; nothing "
                                         "after it was started."));
        _set_status(QStringLiteral("Cancelled"), COLORS.warning);
        statusBar()->showMessage(QStringLiteral("Cancelled: %1").arg(text), STATUS_MESSAGE_MS);
        if (!closing) {
            dialogs::message(this, QMessageBox::Information,
                             QStringLiteral("%1 cancelled").arg(active_title_), text);
        }
    } else {
        _set_status(QStringLiteral("Failed"), COLORS.error);
        statusBar()->showMessage(QStringLiteral("Failed: %1").arg(message), STATUS_MESSAGE_MS);
        const QString title = QStringLiteral("%1 failed").arg(active_title_);
        if (!closing && !other_chip.isEmpty()) {
            offer_chip(other_chip, title, message, QMessageBox::Critical);
        } else if (!closing) {
            dialogs::message(this, QMessageBox::Critical, title, message);
        }
    }
    if (closing) {
        close();
    }
}

// Only asks the worker to stop; the run is over when finished_signal reaches _on_finished, and
// until then no start button is enabled. A second request, or one with nothing running, does
// nothing.
void MainWindow::_cancel_operation() {
    if (!worker || !worker->isRunning() || worker->cancel_requested()) {
        return;
    }
    worker->cancel();
    // Closing is left as it is, because _on_finished needs to see it in order to close the window
    // afterwards.
    if (state_ == State::Running) {
        set_state(State::Cancelling);
    }
    log_now(_active_log,
            stamped_line(worker->in_uninterruptible_step()
                             ? QStringLiteral("Cancel requested: an eFuse burn is in progress and "
                                              "is never interrupted; the operation stops when it "
                                              "has ended.")
                             : QStringLiteral("Cancel requested: stopping the running tool; no "
                                              "further step will start.")));
}

void MainWindow::name_board(const QString& mac) {
    named_mac_ = mac;
    named_board->setText(QStringLiteral("Board named: %1, used where the board shows no MAC "
                                        "(Secure Download Mode)")
                             .arg(mac_display(mac)));
    named_board->setVisible(!mac.isEmpty());
    named_clear->setVisible(!mac.isEmpty());
    if (!mac.isEmpty()) {
        statusBar()->showMessage(
            QStringLiteral("Board %1 named for the next runs").arg(mac_display(mac)),
            STATUS_MESSAGE_MS);
    }
}

void MainWindow::clear_preview_status() {
    if (preview_status_ && idle()) {
        preview_status_ = false;
        _set_status(QStringLiteral("Ready"), COLORS.success);
    }
}

// Change state_ through here and not directly, or the buttons will show what the former state
// allowed.
void MainWindow::set_state(State state) {
    state_ = state;
    update_controls();
}

bool MainWindow::idle() const {
    return state_ == State::Idle && (production == nullptr || !production->running());
}

// The result depends on the Production page's running boards as well as on state_, so it has to be
// called when either changes.
void MainWindow::update_controls() {
    const bool idle = this->idle();
    if (production != nullptr) {
        // Given state_ alone and not idle(): idle() is also false while the page's own boards run,
        // and the page would then be blocked by its own work.
        production->set_blocked(state_ != State::Idle);
    }
    for (QPushButton* button : {execute_btn, preview_btn, chip_info_btn, detect_btn, erase_btn,
                                generate_key_btn, flash_plain_btn, encrypt_btn, flash_btn,
                                enc_flash_btn, fw_preview_btn}) {
        // A button is null until its page has been built.
        if (button != nullptr) {
            button->setEnabled(idle);
        }
    }
    for (QPushButton* button : {cancel_btn, fw_cancel_btn}) {
        if (button != nullptr) {
            // Cancelling and Closing both disable Cancel, as the request has been made or the
            // window is already on its way out.
            button->setEnabled(state_ == State::Running);
        }
    }
}

void MainWindow::_execute_operation(bool dry_run) {
    const auto mode = _selected_mode();
    if (!mode) {
        dialogs::message(this, QMessageBox::Warning, QStringLiteral("Validation"),
                         QStringLiteral("Select an operation"));
        return;
    }
    OperationParams params = _params();
    // The confirmation (after the checks) names the new key file the full
    // process would make.
    params.new_key = *mode == QLatin1String("full");
    _start_worker(*mode, params, log_area, progress, cancel_btn, {execute_btn, chip_info_btn},
                  dry_run);
}

// A missing port is reported here in words of its own, before the general validation in
// _start_worker.
void MainWindow::_read_chip_info() {
    if (current_port().isEmpty()) {
        dialogs::message(this, QMessageBox::Warning, QStringLiteral("Validation"),
                         QStringLiteral("Please select a serial port"));
        return;
    }
    _start_worker(QStringLiteral("chip_info"), _params(), log_area, progress, cancel_btn,
                  {execute_btn, chip_info_btn});
}

// _on_finished recognises this run by the name "detect_chip" and then compares the chip found with
// the selector.
void MainWindow::_detect_chip() {
    _start_worker(QStringLiteral("detect_chip"), _params(), log_area, progress, cancel_btn,
                  {execute_btn, chip_info_btn});
}

// No question is asked at this point: it comes from _confirm_plan, once the worker has made its
// checks and has a plan that erases.
void MainWindow::_erase_flash() {
    _start_worker(QStringLiteral("erase_flash"), _params(), log_area, progress, cancel_btn,
                  {execute_btn, chip_info_btn});
}

void MainWindow::offer_chip(const QString& chip_id, const QString& title, const QString& text,
                            QMessageBox::Icon icon) {
    // The tools' short name: "ESP32", not the selector's "ESP32 (classic)".
    const QString name = chip_profile(chip_id).label.section(QStringLiteral(" ("), 0, 0);
    const QString action = QStringLiteral("Switch to %1").arg(name);
    dialogs::MessageBoxRequest request;
    request.icon = icon;
    request.title = title;
    request.text = text;
    request.action_buttons = {action};
    request.standard_buttons = QMessageBox::Close;
    // Enter closes the dialog and leaves the selector unchanged.
    request.default_button = QMessageBox::Close;
    if (dialogs::show_message_box(this, request).action == action) {
        _select_chip(chip_id);
        statusBar()->showMessage(QStringLiteral("Target Chip: %1").arg(chip_combo->currentText()),
                                 STATUS_MESSAGE_MS);
    }
}

void MainWindow::_quick_generate_key() {
    // Run as Generate Key, then leave the operation the user chose chosen.
    const int chosen = op_group->checkedId();
    for (int id = 0; id < op_modes.size(); ++id) {
        if (op_modes.at(id).operation == QLatin1String("generate_key")) {
            op_group->button(id)->setChecked(true);
            break;
        }
    }
    tabs->setCurrentIndex(0);
    _execute_operation();
    if (QAbstractButton* button = op_group->button(chosen)) {
        button->setChecked(true);
    }
}

OperationParams MainWindow::firmware_params() const {
    // The Firmware tab shows no protections: the ticks of the Operations
    // tab are for the operations started there.
    OperationParams params = _params();
    params.uart_disable = false;
    params.jtag_disable = false;
    params.release = false;
    return params;
}

void MainWindow::_run_firmware_op(const QString& mode, bool dry_run) {
    _start_worker(mode, firmware_params(), fw_log, fw_progress, fw_cancel_btn,
                  {flash_plain_btn, encrypt_btn, flash_btn, enc_flash_btn}, dry_run);
}

}  // namespace skarvel
