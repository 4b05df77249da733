#pragma once

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QSize>
#include <QTimer>
#include <memory>
#include <utility>
#include <optional>

#include "core/firmware/firmware_set.h"
#include "core/operations/operation_params.h"
#include "core/operations/plan.h"
#include "ui/dialogs.h"

class QButtonGroup;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QSplitter;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QVBoxLayout;
class QResizeEvent;
class QWidget;

namespace skarvel {

class DevicesTab;
class FlashMap;
class ProductionTab;
class ToolSetList;
class LogFeed;
class RunProgress;
class SqlLedger;
class Worker;

// Minimum and opening size of the main window on a screen whose available
// area is `available`: the designed sizes where they fit, otherwise limited
// so that the whole window, status bar included, stays reachable.
struct WindowSizes {
    QSize minimum;
    QSize initial;
};
WindowSizes window_sizes_for(const QSize& available);

// One row of the Operations tab's operation list.
struct OperationMode {
    QString label;
    QString operation;
    QString description;
};

// The least height a log pane keeps, whatever the splitter above it says:
// a few lines, so that on a laptop screen the summary above it fits too.
inline constexpr int LOG_MINIMUM_HEIGHT = 64;


class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(const QString& font_family, QWidget* parent = nullptr);
    ~MainWindow() override;

    // What the window is doing. Every control that starts an operation is
    // enabled from this alone (update_controls).
    enum class State { Idle, Running, Cancelling, Closing };
    State state() const { return state_; }

    // Frame.
    QString font_family;
    QSettings settings;
    QLabel* status_dot = nullptr;
    QLabel* status_text = nullptr;
    QTabWidget* tabs = nullptr;

    // The operation of the latest start; kept until the next one.
    std::unique_ptr<Worker> worker;

    // The summary a finished run leaves above a page's log.
    struct RunSummary {
        QFrame* box = nullptr;
        QLabel* text = nullptr;
        QPushButton* copy_key = nullptr;
        QString key;  // the key file it names
        QString key_sha256;  // and that file's SHA-256 as the run left it
    };
    RunSummary ops_summary;
    RunSummary fw_summary;

    // Operations page.
    QList<OperationMode> op_modes;
    QButtonGroup* op_group = nullptr;
    QComboBox* chip_combo = nullptr;
    QComboBox* port_combo = nullptr;
    QPushButton* chip_info_btn = nullptr;
    QPushButton* detect_btn = nullptr;
    QPushButton* erase_btn = nullptr;
    QComboBox* key_mode = nullptr;  // "Key File" or "Key per Board"
    QLineEdit* key_edit = nullptr;
    QLineEdit* key_folder_edit = nullptr;  // the folder of a key per board
    QPushButton* generate_key_btn = nullptr;
    QPushButton* execute_btn = nullptr;
    QPushButton* preview_btn = nullptr;  // the selected operation's plan, nothing written
    RunProgress* progress = nullptr;
    QPushButton* cancel_btn = nullptr;
    QTextEdit* log_area = nullptr;
    QSplitter* ops_splitter = nullptr;  // controls over the log, moved by the user

    // Firmware page.
    QLabel* fw_target = nullptr;   // the chip and port the page writes to
    QLabel* boot_label = nullptr;  // the bootloader's address for the chosen chip
    QLabel* otadata_label = nullptr;  // boot_app0's and the application's, by the table
    QLabel* app_label = nullptr;
    QLineEdit* boot_edit = nullptr;
    QLineEdit* part_edit = nullptr;
    QLineEdit* boot_app0_edit = nullptr;
    QLineEdit* app_edit = nullptr;
    QPushButton* flash_plain_btn = nullptr;
    QPushButton* encrypt_btn = nullptr;
    QPushButton* flash_btn = nullptr;
    QPushButton* enc_flash_btn = nullptr;
    QPushButton* fw_preview_btn = nullptr;  // a menu of the page's operations' plans
    FlashMap* flash_map = nullptr;
    RunProgress* fw_progress = nullptr;
    QPushButton* fw_cancel_btn = nullptr;
    QTextEdit* fw_log = nullptr;
    QSplitter* fw_splitter = nullptr;

    // Settings page.
    QCheckBox* auto_detect = nullptr;
    QComboBox* baud_combo = nullptr;
    QCheckBox* uart_disable = nullptr;
    QCheckBox* jtag_disable = nullptr;
    QCheckBox* release_mode = nullptr;  // release mode after the proof
    QLabel* named_board = nullptr;       // the board named on the Devices tab
    QPushButton* named_clear = nullptr;
    QCheckBox* boot_watch = nullptr;
    QComboBox* boot_baud_combo = nullptr;  // "auto" or a baud rate
    ToolSetList* tool_sets = nullptr;  // the device tools found, and the user's choice
    QLineEdit* esptool_path = nullptr;
    QLineEdit* espefuse_path = nullptr;
    QLineEdit* ledger_edit = nullptr;  // a postgresql:// URL or a SQLite file; empty: this station's
    QLabel* ledger_status = nullptr;   // which ledger is in use, or why none is
    QPushButton* ledger_fresh = nullptr;  // shown while a lost ledger awaits the user's word

    // Production page (many boards at once) and Devices page.
    ProductionTab* production = nullptr;
    DevicesTab* devices = nullptr;
    // Whether nothing runs: no operation of the other pages, no board of the
    // Production page.
    bool idle() const;

    // The device ledger in use (null when none could be opened).
    SqlLedger* ledger() const { return ledger_.get(); }
    // Opens the ledger the settings (or SKARVEL_LEDGER) name, mending what
    // the record log can mend (`check_whole`: after a call found its file
    // damaged or gone), and writes
    // the records waiting in the journals beside the key files into it.
    void open_ledger(bool check_whole = false);
    // The ledger in use, its state said on the Settings tab and shown on
    // the Devices and Production tabs.
    void show_ledger();
    // The ledger in use was found lost: opened again (mended) now, or once
    // the running operation has ended.
    void mend_ledger();
    // After the user's word: a fresh ledger where a lost one cannot be made
    // again whole.
    void start_fresh_ledger();
    // The Settings field changed: checks it, keeps it and opens that ledger.
    void apply_ledger_setting();
    bool key_per_board_mode() const;
    void show_key_mode();

    void _set_status(const QString& text, const QString& color);

    // Operations page and the launch path shared with the Firmware page.
    std::optional<QString> _selected_mode() const;
    OperationParams _params() const;
    // What the Firmware tab's operations run with: no protections.
    OperationParams firmware_params() const;
    std::optional<QString> _validate(const QString& mode, const OperationParams& params) const;
    // The question before a plan that burns eFuses (asked from the worker).
    bool _confirm_plan(const Plan& plan);
    void _start_worker(const QString& mode, const OperationParams& params, QTextEdit* log_widget,
                       RunProgress* busy, QPushButton* cancel, const QList<QPushButton*>& buttons,
                       bool dry_run = false);
    // `dry_run`: the Preview: the checks and the plan in the log, nothing written.
    void _execute_operation(bool dry_run = false);
    void _read_chip_info();
    void _detect_chip();
    void _erase_flash();
    void _quick_generate_key();
    void _on_finished(bool success, const QString& message);
    void _cancel_operation();
    void _select_chip(const QString& chip_id);
    void _populate_all_ports();
    // The port the tools are given: the chosen item's port, or the text typed.
    QString current_port() const;
    void _browse_key();
    // "Copy key file to...": asks where, then copies (see copy_key_file).
    // Copies the key file the summary names, refusing one whose bytes are
    // no longer those the run used (`key_sha256`).
    void copy_key_to(const QString& key_file, const QString& key_sha256);

    // Firmware page.
    void _browse(QLineEdit* field, const QString& filt);
    void _scan_bins();
    void scan_folder(const QString& folder);
    void _clear_bins();
    void _run_firmware_op(const QString& mode, bool dry_run = false);
    void _on_chip_changed();
    void show_firmware_target();
    // Redraws the Firmware tab's picture of the flash from the paths, the
    // chip and what Read Chip Info learned of the board's flash.
    void refresh_flash_map();

    // Settings page.
    void _restore_settings();
    void _save_settings();
    void _reset_settings();
    void _show_safety_notice_once();
    void _browse_dir(QLineEdit* field);
    // Looks for the device tools off the window's thread (at start, and
    // when the tool folders change); after the look at start, a warning
    // saying what to run when no set can serve.
    void look_for_tools();
    void tools_looked(bool usable, const QString& problem);
    bool first_tool_look_ = true;
    // The Firmware tab's fields with the settings keys that keep them.
    QList<std::pair<QLineEdit*, const char*>> firmware_fields() const;
    // The folder a kind of file dialog last chose in (empty: none, or gone),
    // and remembering it.
    QString last_folder(const char* key);
    void remember_folder(const char* key, const QString& chosen);
    // Fills the Firmware tab from dropped files or a dropped build folder.
    void drop_firmware(const QStringList& paths);
    // Puts the images a scan or a drop found into their fields; the others
    // keep what they hold.
    void place_firmware(const FirmwareSet& set);
    // The tool folder a Settings field means: empty for the bundled tools.
    static QString tool_dir_param(const QString& field_text);
    // The boot log's baud rate as the operations take it: empty for "auto".
    QString boot_baud_param() const;

    // Closes the window for a log-out or a termination request: no question
    // is asked (nobody is there to answer); a running operation is cancelled
    // where it can be, its burns finish, then the window closes.
    void close_unattended();

    // The buttons under a log: "Copy" (the selection, or all) and "Save
    // Log..." (asks where, opening where a log was saved last).
    void copy_log(QTextEdit* pane);
    void save_log(QTextEdit* pane);

    // Help page and About box.
    QString help_html() const;
    void _show_about();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void _build_ui();
    QString _stylesheet() const;
    // The designed paddings, or tighter ones for a low window.
    void apply_density(bool compact);
    QFrame* _header();
    QTabWidget* _tabs();
    void _statusbar();
    static void _clear_label_backgrounds(QWidget* root);
    QLabel* _logo_label() const;

    // One file per page: operations_tab.cpp, firmware_tab.cpp,
    // settings_tab.cpp, help_tab.cpp; the launch path in operation_launch.cpp.
    QWidget* _operations_tab();
    QWidget* _firmware_tab();
    QWidget* _settings_tab();
    QWidget* _help_tab();
    // The ledger's row on the Settings page (ledger_window.cpp).
    void ledger_setting(QVBoxLayout* layout);

    QWidget* summary_box(RunSummary& summary);
    void show_summary(bool success, bool cancelled, const QString& message);

    // A page: its controls over its output (busy bar, summary, log), split
    // so that the log takes the height that is left and the user can move
    // the line between them (remembered).
    QSplitter* split_page(QWidget* controls, QWidget* output, QSplitter*& splitter);

    // A page's output, under its splitter: the busy bar with Cancel, the
    // summary of the last run, and the log `pane` (fed by `feed`) in a group
    // titled `title`, with Copy, Save Log and, when `clearable`, Clear Log.
    QWidget* output_section(const QString& title, QTextEdit*& pane, LogFeed*& feed,
                            RunProgress*& busy, QPushButton*& cancel, RunSummary& summary,
                            bool clearable);
    // A page's busy bar with its Cancel button beside it, both hidden.
    QHBoxLayout* busy_row(RunProgress*& busy, QPushButton*& cancel);
    // The buttons under a log pane: "Save Log..." and any given ones.
    QHBoxLayout* log_buttons(QTextEdit* pane, QPushButton* extra = nullptr);
    // After a run that found the board to be another chip than the selected
    // one: the question whose answer "Switch to <chip>" only changes the
    // selector (nothing runs again).
    void offer_chip(const QString& chip_id, const QString& title, const QString& text,
                    QMessageBox::Icon icon);
    void set_state(State state);
    // A preview's "Would be refused" (or failure) in the header goes once
    // the page, the chip or the port it was about changes.
    void clear_preview_status();
    // Names a board for the next runs (empty: none), as the Devices tab's
    // "Use This Board" does.
    void name_board(const QString& mac);
    void update_controls();
    LogFeed* feed_for(QTextEdit* pane) const;
    void log_now(QTextEdit* pane, const QString& line);
    // The key path to show at start-up; empty (after a warning) when the
    // default key folder cannot be created.
    QString startup_key_path(const QString& wanted);

    State state_ = State::Idle;
    QTimer flash_map_timer_;
    QHash<QString, qint64> board_flash_;  // "<port>/<chip>": the flash size it reported
    bool compact_ = false;
    QVBoxLayout* central_layout_ = nullptr;
    QHBoxLayout* header_row_ = nullptr;
    QLabel* header_badge_ = nullptr;
    QWidget* fw_page_ = nullptr;  // takes dropped images and build folders
    RunProgress* _active_progress = nullptr;
    QPushButton* _active_cancel = nullptr;
    QTextEdit* _active_log = nullptr;
    QList<QPushButton*> _active_buttons;
    QString active_title_;  // the running operation's name as people see it
    // Where the focus was when a run started (usually the button that
    // started it): it goes back there at the end, so that no field is
    // handed the focus, its text selected for the next key to replace.
    QPointer<QWidget> focus_before_run_;
    LogFeed* ops_feed_ = nullptr;
    LogFeed* fw_feed_ = nullptr;
    QString key_folder_warning_;
    std::unique_ptr<SqlLedger> ledger_;
    bool ledger_changed_ = false;  // another ledger was chosen during a run
    // The ledger was mended (set aside, made again) and no record was
    // written since: lost again, it is not mended again unasked.
    bool ledger_mended_ = false;
    bool preview_status_ = false;  // the header shows a preview's failed verdict
    QString named_mac_;            // the board named for the next runs; empty: none

    bool unattended_close_ = false;
    bool close_after_production_ = false;  // the boards are stopping for a close
};

}  // namespace skarvel
