#include "ui/devices_tab.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "ledger/key_backup.h"
#include "ledger/ledger_export.h"
#include "ui/devices_model.h"
#include "ui/dialogs.h"

namespace skarvel {

DevicesTab::DevicesTab(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    filter = new QLineEdit;
    filter->setPlaceholderText(QStringLiteral("Filter by MAC, chip, key fingerprint, station or mode"));
    filter->setClearButtonEnabled(true);
    export_button = new QPushButton(QStringLiteral("Export CSV..."));
    backup_button = new QPushButton(QStringLiteral("Back Up Keys..."));
    use_button = new QPushButton(QStringLiteral("Use This Board"));
    use_button->setToolTip(QStringLiteral(
        "Name the selected board for the runs on the Operations and Firmware tabs: a board in "
        "Secure Download Mode shows no MAC, so its key per board and its records are found by "
        "the one named"));
    use_button->setEnabled(false);
    auto* refresh_button = new QPushButton(QStringLiteral("Refresh"));
    for (QPushButton* button : {refresh_button, export_button, backup_button, use_button}) {
        button->setObjectName(QStringLiteral("ghost"));
    }
    top->addWidget(filter, 1);
    top->addWidget(refresh_button);
    top->addWidget(export_button);
    top->addWidget(backup_button);
    top->addWidget(use_button);
    layout->addLayout(top);

    model = new DevicesModel(this);
    table = new QTableView;
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setWordWrap(false);
    history = new QPlainTextEdit;
    history->setReadOnly(true);
    history->setPlaceholderText(QStringLiteral("Select a board to see every operation on it."));
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(table);
    split->addWidget(history);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);
    status = new QLabel;
    status->setWordWrap(true);
    layout->addWidget(status);

    // Typing filters once the typing pauses, not at every key.
    filter_delay_ = new QTimer(this);
    filter_delay_->setSingleShot(true);
    filter_delay_->setInterval(250);
    connect(filter, &QLineEdit::textChanged, filter_delay_, qOverload<>(&QTimer::start));
    connect(filter_delay_, &QTimer::timeout, this, &DevicesTab::refresh);
    connect(refresh_button, &QPushButton::clicked, this, &DevicesTab::refresh);
    connect(export_button, &QPushButton::clicked, this, &DevicesTab::export_csv);
    connect(backup_button, &QPushButton::clicked, this, &DevicesTab::back_up_keys);
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &DevicesTab::show_history);
    connect(use_button, &QPushButton::clicked, this, [this] {
        if (const BoardRecord* board = model->board(table->currentIndex().row())) {
            emit board_named(board->mac);
        }
    });
    set_ledger(nullptr, {});
}

// Keeps the bare pointer for later refreshes, histories and exports, so the caller must pass
// another ledger or null before this one goes away. The problem text is shown only when the ledger
// is null.
void DevicesTab::set_ledger(SqlLedger* ledger, const QString& problem) {
    ledger_ = ledger;
    problem_ = problem;
    refresh();
}

void DevicesTab::refresh() {
    const bool usable = ledger_ != nullptr && ledger_->read_problem().isEmpty();
    // A ledger that cannot be read is passed as null, which empties the table instead of leaving
    // old rows in it.
    model->show(usable ? ledger_ : nullptr, filter->text());
    // Sized to the first page's cells (the page, not every board).
    table->resizeColumnsToContents();
    export_button->setEnabled(usable);
    backup_button->setEnabled(usable);
    // A model reset drops the current row without emitting currentRowChanged, so the previous
    // board's history has to be cleared here.
    history->clear();
    show_status();
    // Asked after the fetch, which may be what finds the loss. The signal goes out last, so a slot
    // that sets another ledger finds this refresh complete.
    if (ledger_ != nullptr && ledger_->lost()) {
        emit ledger_lost();
    }
}

void DevicesTab::show_status() {
    if (ledger_ == nullptr) {
        status->setText(problem_.isEmpty() ? QStringLiteral("No device ledger.")
                                           : QStringLiteral("The device ledger could not be "
                                                            "opened: %1")
                                                 .arg(problem_));
        return;
    }
    // The ledger's own read problem takes precedence over the error of the model's last fetch.
    if (!ledger_->read_problem().isEmpty() || !model->error().isEmpty()) {
        status->setText(QStringLiteral("The device ledger could not be read: %1")
                            .arg(ledger_->read_problem().isEmpty() ? model->error()
                                                                   : ledger_->read_problem()));
        return;
    }
    // Counts the rows fetched so far, not the whole ledger: 200 rows with more to come read "200+
    // board(s)".
    QString text = QStringLiteral("%1%2 board(s) shown from %3")
                       .arg(model->rowCount())
                       .arg(model->canFetchMore({}) ? QStringLiteral("+") : QString())
                       .arg(ledger_->where());
    if (ledger_->read_only()) {
        text += QStringLiteral(". ") + ledger_->write_problem();
    }
    status->setText(text);
}

void DevicesTab::show_history() {
    const BoardRecord* board = model->board(table->currentIndex().row());
    use_button->setEnabled(board != nullptr);
    history->clear();
    if (board == nullptr || ledger_ == nullptr) {
        return;
    }
    QString error;
    QStringList lines;
    const QStringList columns = board_columns();
    const QStringList cells = board_cells(*board, station_name(), true);
    lines << QStringLiteral("%1 \u2014 %2").arg(cells.value(0), cells.value(1));
    lines << QStringLiteral("%1; key %2").arg(cells.value(2), cells.value(3).isEmpty()
                                                                  ? QStringLiteral("not recorded")
                                                                  : cells.value(3));
    if (!board->key_path.isEmpty()) {
        lines << QStringLiteral("Key file: %1").arg(cells.value(4));
    }
    if (!board->claimed_by.isEmpty()) {
        lines << QStringLiteral("Claimed by %1 since %2 (pellmark_cli_v3 ledger release %3 gives "
                                "it up)")
                     .arg(board->claimed_by, board->claimed_at.toString(Qt::ISODate),
                          mac_display(board->mac));
    }
    lines << QString();
    for (const OperationRecord& op : ledger_->history(board->mac, &error)) {
        lines << operation_line(op);
    }
    if (!error.isEmpty()) {
        lines << QStringLiteral("The history could not be read: %1").arg(error);
    }
    history->setPlainText(lines.join(QLatin1Char('\n')));
}

void DevicesTab::export_csv() {
    if (ledger_ == nullptr) {
        return;
    }
    const QString path = dialogs::choose_save_file(
        this, QStringLiteral("Export CSV"), QDir::home().filePath(QStringLiteral("boards.csv")),
        QStringLiteral("CSV files (*.csv);;All files (*)"));
    // An empty path means the dialog was cancelled, so nothing is reported.
    if (path.isEmpty()) {
        return;
    }
    QString error;
    // The filter text is not passed on, so it does not narrow the export here. A negative count is
    // the failure; zero is a valid result and is reported as 0 boards.
    const int count = export_boards_csv(*ledger_, path, station_name(), &error);
    if (count < 0) {
        dialogs::message(this, QMessageBox::Critical, QStringLiteral("Export CSV"),
                         QStringLiteral("The boards could not be exported:\n%1").arg(error));
        return;
    }
    status->setText(QStringLiteral("%1 board(s) exported to %2").arg(count).arg(path));
}

void DevicesTab::back_up_keys() {
    if (ledger_ == nullptr) {
        return;
    }
    const QString folder =
        dialogs::choose_directory(this, QStringLiteral("Back up the key files into"));
    if (folder.isEmpty()) {
        return;
    }
    const KeyBackup backup = backup_keys(*ledger_, station_name(), folder);
    QString text;
    if (!backup.problem.isEmpty()) {
        text = QStringLiteral("The backup failed: %1").arg(backup.problem);
    } else {
        // The count is filled in first, then folder and manifest in one call, so a folder name
        // containing "%3" is not taken for a placeholder.
        text = QStringLiteral("%1 key file(s) copied to %2 and read back.\nManifest: %3")
                   .arg(backup.copied)
                   .arg(folder, backup.manifest);
    }
    // Added to either text above, so files left out are listed even when the backup as a whole
    // succeeded.
    if (!backup.missing.isEmpty()) {
        text += QStringLiteral("\n\nNOT backed up (missing, or other bytes than were burned):\n%1")
                    .arg(backup.missing.join(QLatin1Char('\n')));
    }
    // Five keys copied and one missing still gives a warning; the information icon needs both no
    // problem and nothing missing.
    const bool clean = backup.problem.isEmpty() && backup.missing.isEmpty();
    dialogs::message(this, clean ? QMessageBox::Information : QMessageBox::Warning,
                     QStringLiteral("Back Up Keys"), text);
}

}  // namespace skarvel
