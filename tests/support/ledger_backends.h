#pragma once

// The ledger's two backends for tests: a SQLite file in the test's own
// folder, or a database of its own on the PostgreSQL server that this test
// run started (tests/postgres_server.sh). Where the server's programs are
// not installed, the PostgreSQL cases skip and say so.

#include <gtest/gtest.h>

#include <QString>

#include "ledger/ledger_location.h"
#include "ledger/sql_ledger.h"
#include "tests/support/temp_tree.h"

namespace skarvel::testing {

enum class Backend { SQLite, PostgreSQL };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info);

// The server's socket folder, or why there is no server to test against.
QString postgres_socket_folder(QString* why_not);

// A fresh, empty ledger location per test; the PostgreSQL database is
// dropped again when the test ends.
class LedgerTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The location as a --ledger text (a URL or a path).
    QString ledger_text() const;

    TempTree tree_;
    LedgerLocation location_;
    QString database_;  // PostgreSQL only
};

// Runs a statement as the server's superuser on `database` (PostgreSQL).
QString postgres_admin(const QString& database, const QString& statement);

// Every board (without its claim, which is no record) and every operation
// on it with its images, one line each: two ledgers that hold the same
// records give the same lines.
QStringList ledger_dump(SqlLedger& ledger);

#define SKARVEL_BOTH_BACKENDS(suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(Backends, suite,                                             \
                             ::testing::Values(::skarvel::testing::Backend::SQLite,       \
                                               ::skarvel::testing::Backend::PostgreSQL),  \
                             ::skarvel::testing::backend_name)

}  // namespace skarvel::testing
