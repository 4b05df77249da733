#pragma once

// The Devices tab: every board the ledger knows, newest first, a filter, a
// board's history on selection, "Export CSV..." and "Back Up Keys...".

#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace skarvel {

class DevicesModel;
class SqlLedger;

class DevicesTab : public QWidget {
    Q_OBJECT

  public:
    explicit DevicesTab(QWidget* parent = nullptr);

    // Shows `ledger` (null: none could be opened, `problem` says why).
    void set_ledger(SqlLedger* ledger, const QString& problem);
    // Reads the ledger again (after an operation), keeping the filter.
    void refresh();

    QLineEdit* filter = nullptr;
    QTableView* table = nullptr;
    QPlainTextEdit* history = nullptr;
    QLabel* status = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* backup_button = nullptr;
    // Names the selected board for the next runs: a board in Secure Download
    // Mode shows no MAC, and its key per board and records are found so.
    QPushButton* use_button = nullptr;
    DevicesModel* model = nullptr;

    void export_csv();
    void back_up_keys();

  signals:
    // A read found the ledger's file damaged or gone from its place.
    void ledger_lost();
    // "Use This Board": the selected board's MAC, as the ledger keeps it.
    void board_named(const QString& mac);

  private:
    void show_history();
    void show_status();

    SqlLedger* ledger_ = nullptr;
    QString problem_;
    QTimer* filter_delay_ = nullptr;
};

}  // namespace skarvel
