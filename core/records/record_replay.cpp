#include "core/records/record_replay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSet>
#include <algorithm>

#include "core/records/record_log.h"

namespace skarvel::record_log {

namespace {

// Records go into the ledger this many to a transaction: a rebuild of a
// production ledger is not one transaction (and one sync) per record.
constexpr int BATCH = 500;

QString where_in(const QString& log, const Line& line) {
    return QStringLiteral("%1 (byte %2)").arg(log).arg(line.start);
}

// Every record of this ledger in the log: what waits when the ledger fails.
int records_of(const Contents& contents) {
    return int(std::count_if(contents.lines.cbegin(), contents.lines.cend(),
                             [](const Line& line) { return line.record.has_value(); }));
}

}  // namespace

Replayed replay(const QString& log, BoardLedger& ledger) {
    Replayed result;
    const QString id = log_id(log, &result.problem);
    if (id.isEmpty()) {
        return result;
    }
    QString error;
    const std::optional<LogMark> stored = ledger.log_mark(id, &error);
    if (!stored) {
        result.ledger_failed = true;
        result.problem = error;
        result.waiting = records_of(read(log, 0, ledger.name()));
        return result;
    }
    // A mark is trusted where the line before it is the one it was made
    // after; otherwise the log is read whole (what the ledger holds is
    // skipped, so that costs time, never a record).
    qint64 mark = stored->bytes;
    if (mark > 0 && (mark > QFileInfo(log).size() || hash_before(log, mark) != stored->tail)) {
        mark = 0;
    }
    const Contents contents = read(log, mark, ledger.name());
    if (!contents.problem.isEmpty()) {
        result.problem = contents.problem;
        return result;
    }
    QList<LedgerRecord> batch;
    qsizetype batch_first = 0;  // the line the batch starts at
    for (qsizetype i = 0; i <= contents.lines.size(); ++i) {
        const bool last = i == contents.lines.size();
        if (!last) {
            const Line& line = contents.lines[i];
            if (line.damaged) {
                ++result.damaged;
                result.problem = QStringLiteral("a line of %1 is not a record").arg(where_in(log, line));
                continue;
            }
            if (!line.record) {
                continue;
            }
            if (batch.isEmpty()) {
                batch_first = i;
            }
            batch << *line.record;
            if (batch.size() < BATCH) {
                continue;
            }
        }
        // The mark covers the lines of other ledgers too: they are not this
        // ledger's to take.
        const qint64 upto = last ? contents.end : contents.lines[i].end;
        if (batch.isEmpty() && upto <= mark) {
            continue;
        }
        int added = 0;
        if (const QString problem =
                ledger.record_all(batch, LogMark{id, upto, hash_before(log, upto)}, &added);
            !problem.isEmpty()) {
            result.waiting = int(std::count_if(contents.lines.cbegin() + batch_first,
                                               contents.lines.cend(),
                                               [](const Line& line) { return line.record.has_value(); }));
            result.problem = problem;
            result.ledger_failed = true;
            return result;
        }
        result.recorded += added;
        batch.clear();
    }
    return result;
}

Rebuilt rebuild(const QStringList& logs, BoardLedger& ledger) {
    Rebuilt result;
    const QString name = ledger.name();
    QList<LedgerRecord> records;
    QSet<QString> seen;
    QList<LogMark> marks;
    for (const QString& log : logs) {
        const Contents contents = read(log);
        if (!contents.problem.isEmpty() || contents.id.isEmpty()) {
            result.problem = contents.problem.isEmpty()
                                 ? QStringLiteral("%1 holds no record log").arg(log)
                                 : contents.problem;
            return result;
        }
        marks << LogMark{contents.id, contents.end, hash_before(log, contents.end)};
        for (const Line& line : contents.lines) {
            if (line.damaged) {
                ++result.damaged;
                continue;
            }
            if (!line.record) {
                continue;
            }
            if (line.ledger != name) {
                ++result.other_ledgers[line.ledger];
                continue;
            }
            if (!seen.contains(line.record->operation.id)) {
                seen.insert(line.record->operation.id);
                records << *line.record;
            }
        }
    }
    result.operations = int(records.size());
    // The order the operations ended in, as they reached the ledger first.
    std::stable_sort(records.begin(), records.end(), [](const LedgerRecord& a, const LedgerRecord& b) {
        return a.operation.ended < b.operation.ended;
    });
    for (qsizetype at = 0; at < records.size(); at += BATCH) {
        int added = 0;
        const QString problem = ledger.record_all(records.mid(at, BATCH), std::nullopt, &added);
        if (!problem.isEmpty()) {
            result.waiting = int(records.size() - at);
            result.problem = problem;
            result.ledger_failed = true;
            return result;
        }
        result.recorded += added;
    }
    // Each log's mark, so that the next start reads on from its end.
    for (const LogMark& mark : marks) {
        if (const QString problem = ledger.record_all({}, mark); !problem.isEmpty()) {
            result.problem = problem;
        }
    }
    return result;
}

Held held(const QString& log, const QString& ledger) {
    Held result;
    const Contents contents = read(log, 0, ledger);
    result.problem = contents.problem;
    for (const Line& line : contents.lines) {
        if (line.event == QLatin1String(event::MADE) || line.event == QLatin1String(event::SEEDED) ||
            line.event == QLatin1String(event::FRESH)) {
            result.coverage = Coverage::Whole;
            result.set_aside = false;
        }
        if (line.event == QLatin1String(event::SET_ASIDE)) {
            result.set_aside = true;
        }
        if (line.record) {
            ++result.records;
            if (!result.first.isValid() || line.record->operation.ended < result.first) {
                result.first = line.record->operation.ended;
            }
        }
    }
    if (result.coverage == Coverage::None && result.records > 0) {
        result.coverage = Coverage::Partial;
    }
    return result;
}

TakenIn take_in_journals(const QString& log, const QString& ledger, const QStringList& folders) {
    TakenIn result;
    QStringList seen;
    for (const QString& folder : folders) {
        if (folder.isEmpty()) {
            continue;
        }
        const QString clean = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
        const QString journal = QDir(clean).filePath(QLatin1String(OLD_JOURNAL_NAME));
        if (seen.contains(clean) || !QFileInfo::exists(journal)) {
            continue;
        }
        seen << clean;
        // The lock the versions that wrote these journals took.
        QLockFile lock(journal + QStringLiteral(".lock"));
        lock.setStaleLockTime(0);
        if (!lock.tryLock(10000)) {
            result.problem = QStringLiteral("%1 is held by another Skarvel").arg(journal);
            continue;
        }
        QFile file(journal);
        if (!file.open(QIODevice::ReadOnly)) {
            result.problem = QStringLiteral("%1: %2").arg(journal, file.errorString());
            continue;
        }
        QList<LedgerRecord> records;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            if (const auto record = record_from_json(line)) {
                records << *record;
            }
        }
        file.close();
        if (const QString problem = append(log, ledger, records); !problem.isEmpty()) {
            result.problem = problem;
            continue;
        }
        // Kept under another name: a line that could not be read is still there.
        QString taken = journal + QStringLiteral(".taken-in");
        for (int n = 2; QFileInfo::exists(taken); ++n) {
            taken = journal + QStringLiteral(".taken-in-%1").arg(n);
        }
        if (!QFile::rename(journal, taken)) {
            result.problem = QStringLiteral("%1 was taken into the record log but could not be "
                                            "renamed: it is taken in again next time (no record "
                                            "doubles)")
                                 .arg(journal);
            continue;
        }
        result.records += int(records.size());
        result.journals << journal;
    }
    return result;
}

}  // namespace skarvel::record_log
