#pragma once

// Which ledger a front end uses, and opening it: the command line's
// --ledger, else the SKARVEL_LEDGER environment variable, else the window's
// setting, else the SQLite file of this station. Opening it for use also
// mends what can be mended from this station's record log: a damaged file
// is set aside and the ledger made again from the log, the journals of
// earlier versions are taken in, and the log's lines the ledger lacks go
// into it.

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

using SayFn = std::function<void(const QString&)>;

// Opens the ledger for use, each thing done said to `say`:
// - a SQLite file found damaged is set aside (while no other process holds
//   it; otherwise the ledger refuses everything, naming those processes)
//   and made again from the record log;
// - a SQLite file that is missing is made again from the log where the log
//   holds it whole; where it holds only part of it, the ledger refuses
//   everything until the user chooses a fresh one (choose_fresh_ledger),
//   since the clone check and the protection of keys in boards rest on
//   the records;
// - journals of earlier versions in `journal_folders` are taken in, and
//   the log's lines the ledger lacks go into it.
// `check_whole`: SQLite's own check of the file runs first (after a call
// found it damaged). nullptr and `error` when the text is refused.
std::unique_ptr<SqlLedger> open_station_ledger(const QString& text, const SayFn& say,
                                               QString* error,
                                               const QStringList& journal_folders = {},
                                               bool check_whole = false);

// The user's choice to go on with a fresh ledger where a lost one cannot be
// made again whole: noted in the record log, so that the next opening makes
// it (with what the log holds). Empty on success.
QString choose_fresh_ledger(const QString& text);

// Makes the ledger in use anew from record logs (this station's where none
// are named): a new SQLite file (a damaged one is set aside; one that holds
// records is refused, never overwritten) or an empty PostgreSQL database.
// Each thing done is said; empty on success, else why not.
QString rebuild_ledger(const QString& text, const QStringList& logs, const SayFn& say);

}  // namespace skarvel
