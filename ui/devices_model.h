#pragma once

// The boards of the ledger as a table that fetches a page at a time as the
// view scrolls (keyset paging: the first page of 100,000 boards costs what
// the first page of ten does).

#include <QAbstractTableModel>
#include <QList>

#include "core/records/board_ledger.h"
#include "ledger/key_backup.h"

namespace skarvel {

class SqlLedger;

class DevicesModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    static constexpr int PAGE = 200;

    explicit DevicesModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Shows the boards of `ledger` (may be null) matching `filter`, from the
    // first page; the error of the last fetch, if any, in error().
    void show(SqlLedger* ledger, const QString& filter);
    const QString& error() const { return error_; }
    const BoardRecord* board(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  private:
    SqlLedger* ledger_ = nullptr;
    QString filter_;
    QString station_;
    QList<BoardRecord> boards_;
    QList<QStringList> cells_;
    QList<KeyFileStatus> key_status_;  // worked out once per row, not per repaint
    bool more_ = false;
    QString error_;
};

}  // namespace skarvel
