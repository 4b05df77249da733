/*
 * Keeps ledger records as lines of JSON in one file per folder and later moves them into the
 * ledger. Appending turns an entry into a line and adds it at the end; replaying parses each line,
 * hands it to the ledger, then removes or rewrites the file according to what is left. Both work
 * under the same lock file, so an append cannot land between a replay's read and its rewrite and
 * be lost. The keys written here must match those read back: a missing key other than the
 * operation's id gives a default value, not an error.
 */
#include "core/ledger_journal.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace skarvel {

namespace {


// An absent value becomes JSON null, not false or 0, so that reading it back leaves the field
// unset. A reflashes_left of 0 is written as 0, an unknown one as null.
template <typename T>
QJsonValue optional_json(const std::optional<T>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonObject operation_json(const OperationRecord& op) {
    QJsonArray images;
    for (const ImageRecord& image : op.images) {
        // qint64 holds every 32-bit address as a positive number: 0x80000000 is written as
        // 2147483648, where an int would turn negative.
        images.append(QJsonObject{{"address", qint64(image.address)},
                                  {"file_name", image.file_name},
                                  {"size", image.size},
                                  {"sha256", image.sha256},
                                  {"verified", image.verified}});
    }
    return {{"id", op.id},
            {"mac", op.mac},
            {"port", op.port},
            {"station", op.station},
            {"operation", op.operation},
            {"started", ledger_time_text(op.started)},
            {"ended", ledger_time_text(op.ended)},
            {"success", op.success},
            {"message", op.message},
            {"key_sha256", op.key_sha256},
            {"images", images},
            {"efuse_before", op.efuse_before},
            {"efuse_after", op.efuse_after},
            {"skarvel_version", op.skarvel_version},
            {"tool_version", op.tool_version}};
}

QJsonObject board_json(const BoardRecord& board) {
    return {{"mac", board.mac},
            {"chip", board.chip},
            {"chip_description", board.chip_description},
            {"last_seen", ledger_time_text(board.last_seen)},
            {"key_sha256", board.key_sha256},
            {"key_path", board.key_path},
            {"key_station", board.key_station},
            {"encryption_on", optional_json(board.encryption_on)},
            {"protections", board.protections},
            {"reflashes_left", optional_json(board.reflashes_left)},
            {"burn_finished", optional_json(board.burn_finished)}};
}

}  // namespace

// Compact JSON has no line breaks of its own, and one inside a string such as the message is
// escaped, so the newline added here is the sole one and marks the end of the record.
QByteArray journal_line(const JournalEntry& entry) {
    QJsonObject object{{"operation", operation_json(entry.operation)}};
    if (entry.board) {
        object.insert(QStringLiteral("board"), board_json(*entry.board));
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Rejects a line on two grounds: it is not a JSON object, or its operation has no id. The newline
// at the end of the line does no harm, as JSON allows white space there.
std::optional<JournalEntry> journal_entry(const QByteArray& line) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject op = document[QLatin1String("operation")].toObject();
    JournalEntry entry;
    OperationRecord& record = entry.operation;
    record.id = op[QLatin1String("id")].toString();
    // The id is what lets a repeated replay recognise a record, so an entry without one is
    // refused. A missing "operation" object ends here too, since it reads as an empty object.
    if (record.id.isEmpty()) {
        return std::nullopt;
    }
    record.mac = op[QLatin1String("mac")].toString();
    record.port = op[QLatin1String("port")].toString();
    record.station = op[QLatin1String("station")].toString();
    record.operation = op[QLatin1String("operation")].toString();
    record.started = ledger_time(op[QLatin1String("started")].toString());
    record.ended = ledger_time(op[QLatin1String("ended")].toString());
    record.success = op[QLatin1String("success")].toBool();
    record.message = op[QLatin1String("message")].toString();
    record.key_sha256 = op[QLatin1String("key_sha256")].toString();
    record.efuse_before = op[QLatin1String("efuse_before")].toString();
    record.efuse_after = op[QLatin1String("efuse_after")].toString();
    record.skarvel_version = op[QLatin1String("skarvel_version")].toString();
    record.tool_version = op[QLatin1String("tool_version")].toString();
    for (const QJsonValue& value : op[QLatin1String("images")].toArray()) {
        const QJsonObject image = value.toObject();
        // toInteger reads 64 bits before the cast narrows them; toInt would give 0 for an address
        // above 2147483647.
        record.images << ImageRecord{quint32(image[QLatin1String("address")].toInteger()),
                                     image[QLatin1String("file_name")].toString(),
                                     image[QLatin1String("size")].toInteger(),
                                     image[QLatin1String("sha256")].toString(),
                                     image[QLatin1String("verified")].toBool()};
    }
    if (document[QLatin1String("board")].isObject()) {
        const QJsonObject b = document[QLatin1String("board")].toObject();
        BoardRecord board;
        board.mac = b[QLatin1String("mac")].toString();
        board.chip = b[QLatin1String("chip")].toString();
        board.chip_description = b[QLatin1String("chip_description")].toString();
        board.last_seen = ledger_time(b[QLatin1String("last_seen")].toString());
        board.key_sha256 = b[QLatin1String("key_sha256")].toString();
        board.key_path = b[QLatin1String("key_path")].toString();
        board.key_station = b[QLatin1String("key_station")].toString();
        // The type is tested first because toBool gives false for null, which would turn "not
        // known" into "known to be off". The two optional fields below are tested for the same
        // reason.
        if (b[QLatin1String("encryption_on")].isBool()) {
            board.encryption_on = b[QLatin1String("encryption_on")].toBool();
        }
        board.protections = b[QLatin1String("protections")].toString();
        // JSON has one number type, so a whole number answers to isDouble as well.
        if (b[QLatin1String("reflashes_left")].isDouble()) {
            board.reflashes_left = b[QLatin1String("reflashes_left")].toInt();
        }
        if (b[QLatin1String("burn_finished")].isBool()) {
            board.burn_finished = b[QLatin1String("burn_finished")].toBool();
        }
        entry.board = board;
    }
    return entry;
}

// The record is on the disk, not only in the system's cache, before the
// run says it was kept.
static bool sync_to_disk(QFile& file) {
#ifdef Q_OS_UNIX
    // fsync covers what the system has already received, so the caller must flush the QFile's own
    // buffer first.
    return ::fsync(file.handle()) == 0;
#else
    return true;
#endif
}

// Two Skarvel processes of one station (a window and a command line) may
// append and replay at once: each holds this lock while it touches the file.
static std::unique_ptr<QLockFile> lock_journal(const QString& folder) {
    // The lock is a file of its own because a replay removes or replaces the journal, and a lock
    // tied to that file would go with it. It is released when the returned pointer is destroyed.
    auto lock = std::make_unique<QLockFile>(
        QDir(folder).filePath(QLatin1String(JOURNAL_NAME) + QStringLiteral(".lock")));
    // With 0 a lock does not expire by age, so a slow replay keeps its hold however long it takes.
    lock->setStaleLockTime(0);
    // Waits up to 10000 ms, ten seconds; both callers report a null result as a journal held
    // elsewhere.
    if (!lock->tryLock(10000)) {
        return nullptr;
    }
    return lock;
}

QString append_to_journal(const QString& folder, const JournalEntry& entry) {
    // The folder comes before the lock, since the lock file is created inside it.
    if (!QDir().mkpath(folder)) {
        return QStringLiteral("the folder %1 cannot be made").arg(folder);
    }
    const auto lock = lock_journal(folder);
    if (!lock) {
        return QStringLiteral("the journal in %1 is held by another Skarvel").arg(folder);
    }
    QFile file(QDir(folder).filePath(QLatin1String(JOURNAL_NAME)));
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly)) {
        return QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
    }
    // Done before the write, while a new journal is still empty.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Taken under the lock and before the write: it is the length to cut back to on failure, and 0
    // means there is no earlier line to check.
    const qint64 size = file.size();
    QByteArray line = journal_line(entry);
    // A line an earlier failure left unfinished never swallows this one.
    if (size > 0) {
        // A second handle is needed because the first is open for writing alone. In a file of 120
        // bytes, byte 119 is read; if it is not a newline, the new line gets one in front, so the
        // two do not fuse into one unreadable line.
        QFile read(file.fileName());
        if (read.open(QIODevice::ReadOnly) && read.seek(size - 1) && read.read(1) != "\n") {
            line.prepend('\n');
        }
    }
    // The order matters: write may take fewer bytes than asked or just fill the buffer, flush
    // passes them to the system, and the sync comes last.
    if (file.write(line) != line.size() || !file.flush() || !sync_to_disk(file)) {
        // The text is fetched before the resize, which can replace the file's error.
        const QString error = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        file.resize(size);  // no half record left behind
        return error;
    }
    return {};
}

// Goes through the journal once, sorting lines into written and waiting. With records A, B and C
// where the ledger takes A and refuses B, written is 1, waiting is 2, and the file then holds B
// and C. C is not tried in this pass.
Replay replay_journal(const QString& folder, BoardLedger& ledger) {
    Replay replay;
    const QString path = QDir(folder).filePath(QLatin1String(JOURNAL_NAME));
    QFile file(path);
    // Checked before the lock: without a journal there is nothing to wait for, and in a missing
    // folder the lock could not be made and would be reported as held.
    if (!file.exists()) {
        return replay;
    }
    const auto lock = lock_journal(folder);
    if (!lock) {
        replay.problem = QStringLiteral("the journal in %1 is held by another Skarvel").arg(folder);
        return replay;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        replay.problem = QStringLiteral("%1: %2").arg(path, file.errorString());
        return replay;
    }
    QList<QByteArray> waiting;
    // A reference into the result, so setting it below also tells the caller.
    bool& failed = replay.ledger_failed;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const auto entry = journal_entry(line);
        // An unreadable line does not set `failed`: the lines after it are still offered to the
        // ledger.
        if (!entry) {
            // Kept, not dropped: a line that cannot be read now is still a record.
            waiting << line;
            replay.problem = QStringLiteral("a line of %1 cannot be read").arg(path);
            continue;
        }
        // After one failure the rest wait too: in their order, and without
        // a wait for a ledger that is not there for each of them.
        if (failed) {
            waiting << line;
            continue;
        }
        if (const QString problem = ledger.record(entry->operation, entry->board);
            !problem.isEmpty()) {
            waiting << line;
            replay.problem = problem;
            failed = true;
            continue;
        }
        ++replay.written;
    }
    // Closed before the file is removed or replaced, which Windows refuses for a file that is
    // open.
    file.close();
    replay.waiting = int(waiting.size());
    // Nothing went into the ledger, so the file already holds every waiting line and needs no
    // rewrite.
    if (replay.written == 0) {
        return replay;
    }
    if (waiting.isEmpty()) {
        QFile::remove(path);
        return replay;
    }
    // QSaveFile writes to a temporary file and replaces the journal at commit, so until then the
    // old one stays whole. After a stop or a failed commit, the records already written are
    // offered to the ledger again at the next replay.
    QSaveFile rest(path);
    if (rest.open(QIODevice::WriteOnly)) {
        for (const QByteArray& line : waiting) {
            // The last line of the old file may lack its newline; adding it keeps one record per
            // line.
            rest.write(line.endsWith('\n') ? line : line + '\n');
        }
        rest.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        if (!rest.commit()) {
            replay.problem = QStringLiteral("%1: %2").arg(path, rest.errorString());
        }
    }
    return replay;
}

}  // namespace skarvel
