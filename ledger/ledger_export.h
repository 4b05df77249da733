#pragma once

// A board as people read it (the Devices tab, `ledger list`), and every
// board as CSV.

#include <QString>
#include <QStringList>

#include "core/records/board_ledger.h"
#include "ledger/sql_ledger.h"

namespace skarvel {

// "encryption ON, JTAG disabled", "half-burned: key burned, encryption off",
// "no key", "unknown".
QString board_state_text(const BoardRecord& board);

// The columns of the table and of the CSV, and one board's cells in them
// (key fingerprint shortened to 16 digits in the table, whole in the CSV).
QStringList board_columns();
QStringList board_cells(const BoardRecord& board, const QString& station, bool whole_key);

// Writes every board to `path` as CSV (written whole or not at all); the
// number of boards, or -1 with `error`.
int export_boards_csv(SqlLedger& ledger, const QString& path, const QString& station,
                      QString* error);

// An operation of a board's history on one line.
QString operation_line(const OperationRecord& operation);

}  // namespace skarvel
