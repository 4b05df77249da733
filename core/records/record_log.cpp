#include "core/records/record_log.h"

#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUuid>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QLockFile>
#endif

namespace skarvel::record_log {

namespace {


template <typename T>
QJsonValue optional_json(const std::optional<T>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonObject operation_json(const OperationRecord& op) {
    QJsonArray images;
    for (const ImageRecord& image : op.images) {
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
            {"tool_version", op.tool_version},
            {"run_id", op.run_id},
            {"proof", op.proof},
            {"coverage", op.coverage}};
}

QJsonObject board_json(const BoardRecord& board) {
    return {{"mac", board.mac},
            {"chip", board.chip},
            {"chip_description", board.chip_description},
            {"first_seen", ledger_time_text(board.first_seen)},
            {"last_seen", ledger_time_text(board.last_seen)},
            {"key_sha256", board.key_sha256},
            {"key_path", board.key_path},
            {"key_station", board.key_station},
            {"encryption_on", optional_json(board.encryption_on)},
            {"protections", board.protections},
            {"reflashes_left", optional_json(board.reflashes_left)},
            {"burn_finished", optional_json(board.burn_finished)},
            {"mode", board.mode},
            {"flash_bytes", board.flash_bytes ? QJsonValue(double(*board.flash_bytes))
                                              : QJsonValue()}};
}

QJsonObject record_object(const LedgerRecord& entry) {
    QJsonObject object{{"operation", operation_json(entry.operation)}};
    if (entry.board) {
        object.insert(QStringLiteral("board"), board_json(*entry.board));
    }
    return object;
}

std::optional<LedgerRecord> record_from_object(const QJsonObject& document) {
    if (!document[QLatin1String("operation")].isObject()) {
        return std::nullopt;
    }
    const QJsonObject op = document[QLatin1String("operation")].toObject();
    LedgerRecord entry;
    OperationRecord& record = entry.operation;
    record.id = op[QLatin1String("id")].toString();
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
    record.run_id = op[QLatin1String("run_id")].toString();
    record.proof = op[QLatin1String("proof")].toString();
    record.coverage = op[QLatin1String("coverage")].toString();
    for (const QJsonValue& value : op[QLatin1String("images")].toArray()) {
        const QJsonObject image = value.toObject();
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
        board.first_seen = ledger_time(b[QLatin1String("first_seen")].toString());
        board.last_seen = ledger_time(b[QLatin1String("last_seen")].toString());
        board.key_sha256 = b[QLatin1String("key_sha256")].toString();
        board.key_path = b[QLatin1String("key_path")].toString();
        board.key_station = b[QLatin1String("key_station")].toString();
        if (b[QLatin1String("encryption_on")].isBool()) {
            board.encryption_on = b[QLatin1String("encryption_on")].toBool();
        }
        board.protections = b[QLatin1String("protections")].toString();
        if (b[QLatin1String("reflashes_left")].isDouble()) {
            board.reflashes_left = b[QLatin1String("reflashes_left")].toInt();
        }
        if (b[QLatin1String("burn_finished")].isBool()) {
            board.burn_finished = b[QLatin1String("burn_finished")].toBool();
        }
        board.mode = b[QLatin1String("mode")].toString();
        if (b[QLatin1String("flash_bytes")].isDouble()) {
            board.flash_bytes = qint64(b[QLatin1String("flash_bytes")].toDouble());
        }
        entry.board = board;
    }
    return entry;
}

QByteArray object_line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray header_line() {
    return object_line({{"skarvel_record_log", 1},
                        {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                        {"made", ledger_time_text(QDateTime::currentDateTimeUtc())}});
}

#ifdef Q_OS_UNIX
QString system_error(const QString& path) {
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
}

// The log's lock, held while lines go in or are read: every Skarvel process
// of the station takes it.
class Locked {
  public:
    Locked(const QString& path, bool writing) {
        const QByteArray name = QFile::encodeName(path);
        fd_ = writing ? ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600)
                      : ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            problem = system_error(path);
            return;
        }
        int locked;
        do {
            locked = ::flock(fd_, writing ? LOCK_EX : LOCK_SH);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            problem = system_error(path);
        }
    }
    ~Locked() {
        if (fd_ >= 0) {
            ::close(fd_);  // the lock goes with it
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    int fd() const { return fd_; }
    QString problem;

  private:
    int fd_ = -1;
};

QString append_lines(const QString& log, QList<QByteArray> lines) {
    if (!QDir().mkpath(QFileInfo(log).absolutePath())) {
        return QStringLiteral("the folder of %1 cannot be made").arg(log);
    }
    Locked file(log, true);
    if (!file.problem.isEmpty()) {
        return file.problem;
    }
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
        return system_error(log);
    }
    const off_t before = info.st_size;  // what stays if any line fails
    const bool made = before == 0;
    if (made) {
        lines.prepend(header_line());
    } else if (!lines.isEmpty()) {
        // A line a crash cut short never swallows the next one.
        char last = '\n';
        if (::pread(file.fd(), &last, 1, before - 1) == 1 && last != '\n') {
            lines.first().prepend('\n');
        }
    }
    QString problem;
    for (const QByteArray& line : lines) {
        // One write() per line: with O_APPEND no other process's line lands
        // inside it.
        const ssize_t written = ::write(file.fd(), line.constData(), size_t(line.size()));
        if (written != line.size()) {
            problem = written < 0 ? system_error(log)
                                  : QStringLiteral("%1: the disk took only part of a line").arg(log);
            break;
        }
    }
    if (problem.isEmpty() && ::fsync(file.fd()) != 0) {
        problem = system_error(log);
    }
    if (!problem.isEmpty()) {
        // None of these lines stays: the caller keeps the record elsewhere.
        (void)::ftruncate(file.fd(), before);
        return problem;
    }
    if (made) {
        // The new file's name on the disk too, not only its bytes.
        const int folder = ::open(QFile::encodeName(QFileInfo(log).absolutePath()).constData(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return {};
}

QByteArray read_from(const QString& log, qint64 from, QString* problem, QByteArray* first_line) {
    if (!QFileInfo::exists(log)) {
        return {};
    }
    Locked file(log, false);
    if (!file.problem.isEmpty()) {
        *problem = file.problem;
        return {};
    }
    QFile reader;
    if (!reader.open(file.fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *problem = QStringLiteral("%1: %2").arg(log, reader.errorString());
        return {};
    }
    *first_line = reader.readLine();
    if (from > 0 && !reader.seek(from)) {
        *problem = QStringLiteral("%1: %2").arg(log, reader.errorString());
        return {};
    }
    if (from == 0) {
        reader.seek(0);
    }
    return reader.readAll();
}
#else
QString append_lines(const QString& log, QList<QByteArray> lines) {
    if (!QDir().mkpath(QFileInfo(log).absolutePath())) {
        return QStringLiteral("the folder of %1 cannot be made").arg(log);
    }
    QLockFile lock(log + QStringLiteral(".lock"));
    if (!lock.tryLock(30000)) {
        return QStringLiteral("%1 is held by another Skarvel").arg(log);
    }
    QFile file(log);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly)) {
        return QStringLiteral("%1: %2").arg(log, file.errorString());
    }
    const qint64 size = file.size();
    if (size == 0) {
        lines.prepend(header_line());
    }
    for (const QByteArray& line : lines) {
        if (file.write(line) != line.size() || !file.flush()) {
            file.resize(size);
            return QStringLiteral("%1: %2").arg(log, file.errorString());
        }
    }
    return {};
}

QByteArray read_from(const QString& log, qint64 from, QString* problem, QByteArray* first_line) {
    QLockFile lock(log + QStringLiteral(".lock"));
    lock.tryLock(30000);
    QFile reader(log);
    if (!reader.exists()) {
        return {};
    }
    if (!reader.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1: %2").arg(log, reader.errorString());
        return {};
    }
    *first_line = reader.readLine();
    reader.seek(from);
    return reader.readAll();
}
#endif

}  // namespace

QString station_log_path() {
    const QString given = qEnvironmentVariable(LOG_ENV).trimmed();
    if (!given.isEmpty()) {
        return QDir::cleanPath(QDir::current().absoluteFilePath(given));
    }
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QLatin1String(LOG_NAME));
}

QByteArray record_json(const LedgerRecord& record) {
    return object_line(record_object(record));
}

std::optional<LedgerRecord> record_from_json(const QByteArray& line) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return record_from_object(document.object());
}

QString append(const QString& log, const QString& ledger, const QList<LedgerRecord>& records) {
    QList<QByteArray> lines;
    for (const LedgerRecord& record : records) {
        QJsonObject object = record_object(record);
        object.insert(QStringLiteral("ledger"), ledger);
        lines << object_line(object);
    }
    return lines.isEmpty() ? QString() : append_lines(log, lines);
}

QString ensure(const QString& log, QString* problem) {
    QString id = log_id(log, problem);
    if (id.isEmpty() && problem->isEmpty()) {
        *problem = append_lines(log, {});
        id = log_id(log, problem);
    }
    return id;
}

QByteArray line_hash(const QByteArray& line) {
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex().left(32);
}

QByteArray hash_before(const QString& log, qint64 at) {
    // Lines are short (a record with its images): one read well back.
    constexpr qint64 BACK = 64 * 1024;
    QFile file(log);
    if (at <= 0 || !file.open(QIODevice::ReadOnly) || !file.seek(std::max<qint64>(0, at - BACK))) {
        return {};
    }
    const QByteArray bytes = file.read(std::min(at, BACK));
    if (bytes.size() != std::min(at, BACK) || !bytes.endsWith('\n')) {
        return {};
    }
    const qsizetype start = bytes.lastIndexOf('\n', bytes.size() - 2);
    if (start < 0 && at > BACK) {
        return {};
    }
    return line_hash(bytes.mid(start + 1));
}

QString append_event(const QString& log, const QString& ledger, const QString& event,
                     const QString& detail) {
    return append_lines(log, {object_line({{"ledger", ledger},
                                           {"event", event},
                                           {"at", ledger_time_text(QDateTime::currentDateTimeUtc())},
                                           {"detail", detail}})});
}

QString log_id(const QString& log, QString* problem) {
    QFile file(log);
    if (!file.exists()) {
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("%1: %2").arg(log, file.errorString());
        return {};
    }
    const QByteArray first = file.readLine();
    const QString id = QJsonDocument::fromJson(first).object()[QLatin1String("id")].toString();
    if (id.isEmpty() && !first.isEmpty()) {
        *problem = QStringLiteral("%1 is not a record log (its first line is not one's)").arg(log);
    }
    return id;
}

Contents read(const QString& log, qint64 from, const QString& ledger) {
    Contents contents;
    QByteArray first;
    const QByteArray bytes = read_from(log, from, &contents.problem, &first);
    if (!contents.problem.isEmpty()) {
        return contents;
    }
    const QJsonObject header = QJsonDocument::fromJson(first).object();
    contents.id = header[QLatin1String("id")].toString();
    if (contents.id.isEmpty() && !first.isEmpty()) {
        contents.problem = QStringLiteral("%1 is not a record log (its first line is not one's)").arg(log);
        return contents;
    }
    qint64 at = from;
    qsizetype start = 0;
    for (;;) {
        const qsizetype newline = bytes.indexOf('\n', start);
        if (newline < 0) {
            break;  // the rest is a line still being written
        }
        const QByteArray text = bytes.mid(start, newline - start);
        Line line;
        line.start = at + start;
        line.end = at + newline + 1;
        start = newline + 1;
        contents.end = line.end;
        if (text.trimmed().isEmpty()) {
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        const QJsonObject object = document.object();
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            line.damaged = true;
        } else if (object.contains(QLatin1String("skarvel_record_log"))) {
            continue;
        } else {
            line.ledger = object[QLatin1String("ledger")].toString();
            line.event = object[QLatin1String("event")].toString();
            line.detail = object[QLatin1String("detail")].toString();
            line.at = ledger_time(object[QLatin1String("at")].toString());
            if (line.event.isEmpty()) {
                line.record = record_from_object(object);
                line.damaged = !line.record || line.ledger.isEmpty();
            }
        }
        if (!ledger.isEmpty() && !line.damaged && line.ledger != ledger) {
            continue;
        }
        contents.lines << line;
    }
    if (contents.end < from) {
        contents.end = from;
    }
    return contents;
}

}  // namespace skarvel::record_log
