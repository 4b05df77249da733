#pragma once

// The Production tab: one operation on every board at once. The operation,
// the chip (or "found out on each board"), the firmware folder and the key
// folder are chosen once; a card per port shows its chip, MAC, step,
// progress and result. Start All, Stop All (burns in progress finish
// first), "Watch for new boards", and the totals: done, failed, running and
// boards per hour.

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "core/operations/operation_params.h"
#include "core/operations/board_chip.h"
#include "ui/bench_time.h"
#include "ui/card_grid.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace skarvel {

class BatchRun;
class ProductionCard;
class SqlLedger;
struct BoardRun;
struct ProgressSnapshot;

class ProductionTab : public QWidget {
    Q_OBJECT

  public:
    // `base` gives what the other tabs hold for every operation (baud rate,
    // tool folders, protections, boot watch); the tab sets the rest.
    using BaseParams = std::function<OperationParams()>;
    explicit ProductionTab(BaseParams base, QWidget* parent = nullptr);
    ~ProductionTab() override;  // stops what runs, burns finishing first

    void set_ledger(SqlLedger* ledger) { ledger_ = ledger; }
    // While the window runs an operation of its own, nothing starts here.
    void set_blocked(bool blocked);
    bool running() const;
    // The last run's (or this run's) outcome in a word for the window's
    // header: "Running", "Finished with failures", "Stopped", "Complete".
    QString outcome() const;

    // Reads the ports present again and shows a card for each (between runs).
    void refresh_ports();
    // Checks the choices, asks once before burns or erases, and starts the
    // operation on every port shown.
    void start_all();
    void stop_all();

    QComboBox* operation = nullptr;
    QComboBox* chip = nullptr;
    QLineEdit* firmware_edit = nullptr;
    QLineEdit* keys_edit = nullptr;
    QCheckBox* watch = nullptr;
    QCheckBox* update = nullptr;  // boards prepared with other firmware get this one
    // Burned on each board after its first boot was seen.
    QCheckBox* jtag_disable = nullptr;
    QCheckBox* uart_disable = nullptr;
    QCheckBox* release = nullptr;  // release mode after each board's proof
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* ports_button = nullptr;
    QLabel* totals = nullptr;
    QPlainTextEdit* log = nullptr;

    QList<ProductionCard*> cards() const;
    ProductionCard* card(const QString& port) const;
    // The operation's parameters as chosen (port empty), with each chip's
    // images where the chip is found out on each board; empty text when
    // they are complete, else what is missing.
    QString chosen(OperationParams* params, FirmwareByChip* per_chip) const;

  signals:
    void running_changed(bool running);
    // A board ended (the ledger has its record).
    void board_finished(const QString& port, bool success);

  private:
    ProductionCard* add_card(const QString& port);
    bool start_board(const QString& port);
    // The one question before a bench that burns or erases.
    QString bench_question(const QString& name, const OperationParams& params) const;
    void take_line(const QString& port, const QString& line, const QString& stamped);
    void take_progress(const QString& port, const ProgressSnapshot& progress);
    void take_end(const BoardRun& run);
    void watch_ports();
    void run_ended();
    void show_totals();
    void update_controls();
    void remember();

    BaseParams base_;
    SqlLedger* ledger_ = nullptr;
    bool blocked_ = false;
    std::unique_ptr<BatchRun> batch_;
    QString batch_operation_;
    QHash<QString, ProductionCard*> cards_;
    CardGrid* card_grid_ = nullptr;
    QSet<QString> known_ports_;  // the ports present when the watch last looked
    QTimer watch_timer_;
    QTimer totals_timer_;
    QElapsedTimer monotonic_;  // the clock bench_time_ is given
    BenchTime bench_time_;
    int running_ = 0;
    int done_ = 0;  // prepared in this run
    int failed_ = 0;
    int skipped_ = 0;  // known as prepared with this firmware
};

}  // namespace skarvel
