#pragma once

// The device ledger on the command line: opening the one a command names,
// and the `ledger` sub-command.

#include <QStringList>
#include <memory>

#include "app/cli/cli_options.h"
#include "ledger/sql_ledger.h"

namespace skarvel::cli {

// The ledger for a command (--ledger, else SKARVEL_LEDGER, else this
// station's file), with the journals beside the key files in `folders`
// written into it; nullptr and `error` when its name is refused. For a dry
// run nothing is made, upgraded or replayed.
std::unique_ptr<SqlLedger> command_ledger(const Command& command, const QStringList& folders,
                                          QString* error);

// `ledger list|show|export|backup-keys|release`; the exit status.
int ledger_command(const Command& command);

}  // namespace skarvel::cli
