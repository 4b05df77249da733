#pragma once

// The station's record log. Every record of a run lands here before it
// reaches the ledger, so that a ledger that cannot take it, or that is
// lost, loses nothing: the log is replayed into the ledger at every start,
// and a ledger can be rebuilt from it. One file per station, which the
// window and the command line both write; append-only, one JSON object per
// line, each line written whole by one write() under the file's lock and
// put on the disk before the run goes on:
//
//   {"skarvel_record_log": 1, "id": ..., "made": ...}         the first line
//   {"ledger": NAME, "operation": {...}, "board": {...}}      a record
//   {"ledger": NAME, "event": "made", "at": ..., "detail": ...}
//
// Each line names the ledger it belongs to (BoardLedger::name()), so that
// it reaches that ledger only: a demo's boards never reach a real ledger.
// The events tell how much of a ledger's life the log holds.

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "core/records/board_ledger.h"

namespace skarvel::record_log {

// Where the station keeps its log: this variable, else LOG_NAME in the
// application's data folder (beside the station's own ledger).
inline constexpr char LOG_ENV[] = "SKARVEL_RECORD_LOG";
inline constexpr char LOG_NAME[] = "station-records.jsonl";
// Where earlier versions kept records that waited for the ledger: beside
// the key files. Such a file is taken into the log once.
inline constexpr char OLD_JOURNAL_NAME[] = "skarvel-ledger-journal.jsonl";

namespace event {
// The ledger was made new by this station: the log holds all of it.
inline constexpr char MADE[] = "made";
// The ledger's records from before the log were copied into it.
inline constexpr char SEEDED[] = "seeded";
// The user chose to go on with what the log holds of a lost ledger.
inline constexpr char FRESH[] = "fresh";
// A damaged file was set aside (detail: where it went).
inline constexpr char SET_ASIDE[] = "set aside";
}  // namespace event

QString station_log_path();

// Appends the records of one ledger; empty on success, else why not (and
// then no line of them is in the log). Each line is one write(), and all of
// them reach the disk before it returns.
QString append(const QString& log, const QString& ledger, const QList<LedgerRecord>& records);
QString append_event(const QString& log, const QString& ledger, const QString& event,
                     const QString& detail = {});

// One whole line of the log.
struct Line {
    qint64 start = 0;
    qint64 end = 0;  // the byte after it
    QString ledger;
    QString event;   // an event line's event
    QString detail;
    QDateTime at;
    std::optional<LedgerRecord> record;  // a record line's record
    bool damaged = false;                // no line of this log's form
};

struct Contents {
    QString id;  // the log's own id (its first line); empty: no log yet
    QList<Line> lines;
    qint64 end = 0;   // after the last whole line
    QString problem;  // why it could not be read
};

// The log's own id (from its first line); empty where there is no log yet.
QString log_id(const QString& log, QString* problem);
// The same, the log made (with its first line only) where there is none.
QString ensure(const QString& log, QString* problem);

// The fingerprint of a line (with its newline), and of the whole line that
// ends just before byte `at` of the log (empty where there is none): a
// mark into a log is trusted only where the line before it is the one the
// mark was made after, since two files can carry one id (a disk image
// cloned to several stations, a log restored from a copy).
QByteArray line_hash(const QByteArray& line);
QByteArray hash_before(const QString& log, qint64 at);

// The whole lines from byte `from` on (a line still being written is left
// for later); with `ledger`, only that ledger's lines and damaged ones.
Contents read(const QString& log, qint64 from = 0, const QString& ledger = {});

// A record as one line of JSON (without its ledger), and back.
QByteArray record_json(const LedgerRecord& record);
std::optional<LedgerRecord> record_from_json(const QByteArray& line);

}  // namespace skarvel::record_log
