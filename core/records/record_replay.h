#pragma once

// Taking the station's record log into a ledger: at every start (and by
// "ledger replay") the lines the ledger lacks, from where it last stopped;
// a rebuild from several stations' logs; how much of a ledger's life a log
// holds; and the journals of earlier versions, taken into the log once.

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include "core/records/board_ledger.h"

namespace skarvel::record_log {

struct Replayed {
    int recorded = 0;  // operations the ledger did not hold before
    int waiting = 0;   // records of this ledger it could not take yet
    int damaged = 0;   // lines that are not records (cut by a crash)
    QString problem;   // why some wait, or why the log could not be read
    // The ledger failed (to be read or written): `waiting` are all the
    // records of the log it may lack.
    bool ledger_failed = false;
};

// The log's lines naming this ledger that it lacks go into it, in their
// order, from the mark the ledger keeps for this log on.
Replayed replay(const QString& log, BoardLedger& ledger);

struct Rebuilt : Replayed {
    int operations = 0;  // distinct operations of this ledger in the logs
    // Lines naming other ledgers, by ledger: left out.
    QMap<QString, int> other_ledgers;
};

// Every line of these logs that names this ledger, merged by operation id
// and taken in the order the operations ended.
Rebuilt rebuild(const QStringList& logs, BoardLedger& ledger);

enum class Coverage {
    None,     // the log holds nothing of the ledger
    Partial,  // it holds records, but not from the ledger's start
    Whole,    // it holds every record since the ledger was made (or since
              // the user chose to go on with what it holds)
};

struct Held {
    Coverage coverage = Coverage::None;
    // A damaged file of the ledger was set aside since the log last held
    // it whole: a new one is not made without the user's word.
    bool set_aside = false;
    int records = 0;
    QDateTime first;  // the first record's end
    QString problem;  // the log could not be read
};
Held held(const QString& log, const QString& ledger);

struct TakenIn {
    int records = 0;
    QStringList journals;  // the files taken in (renamed "...taken-in")
    QString problem;
};

// The journals of earlier versions in these folders go into the log as
// records of `ledger` (the ledger in use when they are found), each once:
// a journal taken in is renamed, never deleted.
TakenIn take_in_journals(const QString& log, const QString& ledger, const QStringList& folders);

}  // namespace skarvel::record_log
