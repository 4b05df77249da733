#pragma once

// The start of every change to a SQL ledger, for the files that make up
// SqlLedger: the ledger takes writes, and a write transaction is open on
// the calling thread's connection.

#include <optional>

#include "ledger/sql_ledger.h"
#include "ledger/sql_rows.h"

namespace skarvel {

class SqlLedger::Write {
  public:
    explicit Write(SqlLedger& ledger) : problem(ledger.write_problem()), connection_(ledger) {
        if (problem.isEmpty() && ledger.unmade_) {
            problem = QStringLiteral("a dry run makes nothing in the ledger %1")
                          .arg(ledger.location_.describe());
        }
        if (!problem.isEmpty()) {
            return;
        }
        transaction_.emplace(connection_.db(),
                             ledger.location_.kind == LedgerLocation::Kind::SQLite);
        if (!transaction_->open()) {
            problem = ledger.error_text(transaction_->error());
        }
    }
    QSqlDatabase& db() { return connection_.db(); }
    sql::Transaction& transaction() { return *transaction_; }

    QString problem;  // why nothing can be written; empty: go on

  private:
    Connection connection_;
    std::optional<sql::Transaction> transaction_;  // rolled back unless committed
};

}  // namespace skarvel
