/*
 * Feeds the view from three parallel lists, one entry per board: the record, its cell texts and
 * the state of its key file. A reset empties them and fetches the first page; later pages are
 * appended as the view asks canFetchMore() and calls fetchMore(). Painting reads only these lists,
 * so it touches neither the ledger nor the key files.
 */
#include "ui/devices_model.h"

#include <QColor>

#include "ledger/key_backup.h"
#include "ledger/ledger_export.h"
#include "ui/theme.h"

namespace skarvel {

void DevicesModel::show(SqlLedger* ledger, const QString& filter) {
    beginResetModel();
    ledger_ = ledger;
    filter_ = filter;
    station_ = station_name();
    boards_.clear();
    cells_.clear();
    key_status_.clear();
    error_.clear();
    // Has to be set before the fetch below, which returns at once when it is false.
    more_ = ledger_ != nullptr;
    endResetModel();
    if (more_) {
        fetchMore({});
    }
}

const BoardRecord* DevicesModel::board(int row) const {
    return row >= 0 && row < boards_.size() ? &boards_.at(row) : nullptr;
}

int DevicesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(boards_.size());
}

int DevicesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(board_columns().size());
}

QVariant DevicesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= cells_.size()) {
        return {};
    }
    const BoardRecord& board = boards_.at(index.row());
    if (role == Qt::DisplayRole) {
        return cells_.at(index.row()).value(index.column());
    }
    if (role == Qt::ToolTipRole && index.column() == 3) {
        return board.key_sha256;  // the whole fingerprint; never the key
    }
    if (role == Qt::ForegroundRole) {
        const KeyFileStatus status = key_status_.at(index.row());
        if (index.column() == 4 &&
            (status == KeyFileStatus::Missing || status == KeyFileStatus::Differs)) {
            return QColor(COLORS.error);
        }
        // A board with no recorded operation is left uncoloured, as it has not failed.
        if (index.column() == 6 && !board.last_success && !board.last_operation.isEmpty()) {
            return QColor(COLORS.error);
        }
    }
    return {};
}

QVariant DevicesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        return board_columns().value(section);
    }
    return {};
}

bool DevicesModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && more_;
}

void DevicesModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || !more_ || ledger_ == nullptr) {
        return;
    }
    std::optional<BoardPageKey> after;
    if (!boards_.isEmpty()) {
        after = SqlLedger::page_key(boards_.last());
    }
    const QList<BoardRecord> page = ledger_->boards(filter_, after, PAGE, &error_);
    // A full page means there may be more: 200 rows keep this true, 137 end the paging. An error
    // ends it too, until the next show().
    more_ = error_.isEmpty() && page.size() == PAGE;
    if (page.isEmpty()) {
        return;
    }
    // Both ends are inclusive: with 200 rows held, a page of 50 is announced as 200 to 249. The
    // three lists must grow together before endInsertRows(), when the view may read the new rows.
    beginInsertRows({}, int(boards_.size()), int(boards_.size() + page.size() - 1));
    for (const BoardRecord& board : page) {
        boards_ << board;
        cells_ << board_cells(board, station_, false);
        key_status_ << key_file_status(board, station_);
    }
    endInsertRows();
}

}  // namespace skarvel
