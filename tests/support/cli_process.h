#pragma once

// The command line run as a user runs it, from a test: in a temporary
// tree, its ledger a SQLite file there.

#include <QString>
#include <QStringList>

#include "tests/support/temp_tree.h"

namespace skarvel::testing {

// Runs `program` with `args` in `tree` (its working folder; the ledger
// `tree`/ledger.sqlite); returns the exit status, both streams in `out`.
int run_cli(const QString& program, const TempTree& tree, const QStringList& args, QString* out);

}  // namespace skarvel::testing
