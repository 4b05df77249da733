#pragma once

// Which ledger a front end uses, and opening it: the command line's
// --ledger, else the SKARVEL_LEDGER environment variable, else the window's
// setting, else the SQLite file of this station.

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "ledger/sql_ledger.h"

namespace skarvel {

inline constexpr char LEDGER_ENV[] = "SKARVEL_LEDGER";

// The text that names the ledger, by that order; empty: the station's file.
QString chosen_ledger_text(const QString& given, const QString& stored);

// Opens the ledger that text names; nullptr and `error` when the text is
// refused (an open that fails returns a ledger that says why it failed).
// `look_only`: for a dry run (see SqlLedger::open).
std::unique_ptr<SqlLedger> open_ledger(const QString& text, QString* error,
                                       bool look_only = false);

// Writes the records waiting in the journals of these folders (those beside
// the key files in use) into the ledger; each line said goes to `log`.
void replay_journals(BoardLedger& ledger, const QStringList& folders,
                     const std::function<void(const QString&)>& log);

}  // namespace skarvel
