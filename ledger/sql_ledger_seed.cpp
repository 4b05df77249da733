// The station's record log learns of a ledger when this process makes its
// schema: a new ledger is wholly in the log from then on; an existing one
// (brought to this version) has its records copied in first, so that the
// log can rebuild it whole.

#include <QHash>

#include "core/records/record_log.h"
#include "ledger/sql_ledger.h"
#include "ledger/sql_rows.h"

namespace skarvel {

using namespace sql;

namespace {

// Operations are copied this many at a time (and their images with them).
constexpr int PAGE = 500;

}  // namespace

// The log's mark for this ledger drives the work: one already marked whole needs nothing. Each
// step runs only while `problem` is empty, so the first failure skips the rest and ends up as a
// warning in `notes_` rather than stopping the opening.
void SqlLedger::tell_record_log(int made_from) {
    const QString log = record_log::station_log_path();
    QString problem;
    const QString id = record_log::ensure(log, &problem);
    std::optional<LogMark> mark;
    if (problem.isEmpty()) {
        mark = log_mark(id, &problem);
    }
    // The mark is dereferenced here, so `log_mark` has to return one whenever it leaves `problem`
    // empty. A `made_from` of -1 also reaches the copying branch, which is how an earlier failed
    // attempt is made up for.
    if (problem.isEmpty() && !mark->whole) {
        if (made_from == 0) {
            problem = record_log::append_event(log, name(), record_log::event::MADE, where());
        } else {
            problem = seed_record_log(log);
            if (problem.isEmpty()) {
                problem = record_log::append_event(log, name(), record_log::event::SEEDED, where());
            }
        }
        // Marked whole last: after a failure above, the flag stays false and the next call tries
        // again.
        if (problem.isEmpty()) {
            problem = set_log_whole(id, true);
        }
    }
    if (!problem.isEmpty()) {
        notes_ << QStringLiteral("WARNING: this station's record log could not be given every "
                                 "record of %1 (%2): it cannot rebuild the ledger whole; it is "
                                 "tried again at the next start.")
                      .arg(where(), problem);
    }
}

// Holds all boards in memory but reads operations page by page, oldest first, appending each page
// to the log with its images. Returns an empty string once the last page is appended, else the
// first error.
QString SqlLedger::seed_record_log(const QString& log) {
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    // Each board goes with its newest operation, so that replaying the
    // operations in order leaves the board as the ledger has it.
    QHash<QString, BoardRecord> boards;
    {
        Statement all(db, QStringLiteral("SELECT %1 FROM boards").arg(QLatin1String(BOARD_COLUMNS)));
        if (!all.run()) {
            return connection.failed(all.error());
        }
        while (all.query.next()) {
            const BoardRecord board = board_from(all.query);
            boards.insert(board.mac, board);
        }
    }
    QHash<QString, QString> newest;  // MAC -> id of its newest operation
    {
        Statement order(db, "SELECT mac, id FROM operations ORDER BY ended_at, id");
        if (!order.run()) {
            return connection.failed(order.error());
        }
        while (order.query.next()) {
            // Rows come in ascending order and `insert` replaces, so the last one wins: operations
            // at 10:00 and 10:05 on one MAC leave the 10:05 id.
            newest.insert(order.query.value(0).toString(), order.query.value(1).toString());
        }
    }
    // Both start null, which `Statement` binds as text; a bound NULL would make the comparisons
    // match no row.
    QString after_time;
    QString after_id;
    for (;;) {
        // The id breaks ties: if rows 500 and 501 share an `ended_at`, the second page still
        // begins at row 501.
        Statement page(db, QStringLiteral("SELECT %1 FROM operations WHERE ended_at > ? OR "
                                          "(ended_at = ? AND id > ?) ORDER BY ended_at, id LIMIT %2")
                               .arg(QLatin1String(OPERATION_COLUMNS))
                               .arg(PAGE));
        page << after_time << after_time << after_id;
        if (!page.run()) {
            return connection.failed(page.error());
        }
        QList<LedgerRecord> records;
        QHash<QString, qsizetype> at;
        while (page.query.next()) {
            LedgerRecord record{operation_from(page.query), std::nullopt};
            // The parsed time has to turn back into exactly the stored text, or the next page
            // would skip or repeat rows.
            after_time = ledger_time_text(record.operation.ended);
            after_id = record.operation.id;
            if (newest.value(record.operation.mac) == record.operation.id &&
                boards.contains(record.operation.mac)) {
                record.board = boards.value(record.operation.mac);
            }
            at.insert(record.operation.id, records.size());
            records << record;
        }
        // Reached by an empty ledger or an exact multiple of the page size (with 1000 operations,
        // the third page). It also keeps the IN list below from being empty.
        if (records.isEmpty()) {
            return {};
        }
        QStringList marks;
        for (qsizetype i = 0; i < records.size(); ++i) {
            marks << QStringLiteral("?");
        }
        Statement images(db, QStringLiteral("SELECT operation_id, address, file_name, size, "
                                            "sha256, verified FROM operation_images WHERE "
                                            "operation_id IN (%1) ORDER BY operation_id, position")
                                 .arg(marks.join(QLatin1Char(','))));
        for (const LedgerRecord& record : records) {
            images << record.operation.id;
        }
        if (!images.run()) {
            return connection.failed(images.error());
        }
        while (images.query.next()) {
            QString id;
            const ImageRecord image = image_from(images.query, &id);
            // Rows arrive by position within each operation, so appending keeps the image order.
            records[at.value(id)].operation.images << image;
        }
        // Pages already appended stay in the log if a later one fails, and a retry hands them over
        // again from the first.
        if (const QString problem = record_log::append(log, name(), records); !problem.isEmpty()) {
            return problem;
        }
        // A short page is the last: 1200 operations come as 500, 500 and 200.
        if (records.size() < PAGE) {
            return {};
        }
    }
}

qint64 SqlLedger::operation_count(QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return -1;
    }
    if (unmade_) {
        return 0;
    }
    Connection connection(*this);
    Statement count(connection.db(), "SELECT COUNT(*) FROM operations");
    if (!count.run() || !count.query.next()) {
        *error = connection.failed(count.error());
        return -1;
    }
    return count.query.value(0).toLongLong();
}

}  // namespace skarvel
