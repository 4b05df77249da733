#pragma once

// The ledger's tables, the same for SQLite and PostgreSQL: text, integers
// and nothing either backend reads differently (times are ISO-8601 UTC
// text, which sorts as it reads; flags are 0/1, NULL where unknown).

#include <QStringList>

namespace skarvel::ledger_schema {

// The statements that take a ledger of `from` to the next version; the
// first list (from 0) creates it.
QStringList upgrade_from(int from);

}  // namespace skarvel::ledger_schema
