#include "ledger/sql_ledger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUrl>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>

#include "core/tools/tool_run.h"
#include "ledger/schema.h"
#include "ledger/sql_rows.h"
#include "ledger/sqlite_file.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#endif

namespace skarvel {

using namespace sql;

namespace {

QString now_text() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}


// The key of the PostgreSQL advisory lock that orders schema changes.
constexpr qint64 SCHEMA_LOCK = 0x536b617276656c;  // "Skarvel"

// This machine since its last start, as claims name it: the host name alone
// could be another station's too, and cloned systems share a machine id,
// but not the id of their boot.
QString machine_id() {
    const QByteArray machine = QSysInfo::machineUniqueId();
    const QByteArray boot = QSysInfo::bootUniqueId();
    if (machine.isEmpty() || boot.isEmpty()) {
        return {};  // unknown: no claim is ever taken as this machine's
    }
    return QString::fromLatin1(machine.toHex() + '-' + boot.toHex());
}

bool process_running(qint64 pid) {
#ifdef Q_OS_UNIX
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
#else
    return pid > 0;  // not known here: a claim lapses by its age only
#endif
}

}  // namespace

SqlLedger::SqlLedger(LedgerLocation location)
    : location_(std::move(location)),
      base_name_(QStringLiteral("skarvel-ledger-%1")
                     .arg(QUuid::createUuid().toString(QUuid::WithoutBraces))) {}

SqlLedger::~SqlLedger() {
    {
        QSqlDatabase db = QSqlDatabase::database(base_name_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(base_name_);
}

std::unique_ptr<SqlLedger> SqlLedger::open(const LedgerLocation& location, bool look_only) {
    std::unique_ptr<SqlLedger> ledger(new SqlLedger(location));
    ledger->home_thread_ = QThread::currentThread();
    ledger->look_only_ = look_only;
    if (look_only && location.kind == LedgerLocation::Kind::SQLite &&
        !QFileInfo::exists(location.path)) {
        // Nothing to read, and nothing may be made where the ledger will be.
        ledger->stand_in_ = std::make_unique<QTemporaryDir>();
        ledger->stand_in_path_ = ledger->stand_in_->filePath(QStringLiteral("ledger.sqlite"));
    }
    ledger->open_problem_ = ledger->prepare();
    ledger->prepared_ = true;
    return ledger;
}

class SqlLedger::Write {
  public:
    explicit Write(SqlLedger& ledger) : problem(ledger.write_problem()), connection_(ledger) {
        if (!problem.isEmpty()) {
            return;
        }
        transaction_.emplace(connection_.db(),
                             ledger.location_.kind == LedgerLocation::Kind::SQLite);
        if (!transaction_->open()) {
            problem = ledger.error_text(transaction_->error());
        }
    }
    QSqlDatabase& db() { return connection_.db(); }
    Transaction& transaction() { return *transaction_; }

    QString problem;  // why nothing can be written; empty: go on

  private:
    Connection connection_;
    std::optional<Transaction> transaction_;  // rolled back unless committed
};

std::unique_ptr<SqlLedger> SqlLedger::unavailable(const QString& problem,
                                                  const std::optional<LedgerLocation>& location,
                                                  bool awaits_fresh) {
    std::unique_ptr<SqlLedger> ledger(new SqlLedger(location.value_or(default_ledger_location())));
    ledger->home_thread_ = QThread::currentThread();
    ledger->open_problem_ = problem;
    ledger->awaits_fresh_ = awaits_fresh;
    return ledger;
}

QString SqlLedger::check_whole() {
    if (!sqlite() || !open_problem_.isEmpty()) {
        return {};
    }
    Connection connection(*this);
    QSqlQuery check(connection.db());
    if (!check.exec(QStringLiteral("PRAGMA quick_check"))) {
        return error_text(check.lastError().text());
    }
    QStringList found;
    while (check.next()) {
        found << check.value(0).toString();
    }
    if (found == QStringList{QStringLiteral("ok")}) {
        return {};
    }
    lost_ = true;
    return ledger_error_text(QStringLiteral("database disk image is malformed: %1")
                                 .arg(found.mid(0, 3).join(QStringLiteral("; "))),
                             location_);
}

SqlLedger::Connection::Connection(SqlLedger& ledger) : ledger_(ledger) {
    // A SQLite connection lives for one call only: between calls this
    // process holds no lock on the file, so that nothing else in it (a file
    // dialog reading the folder, a picked image that is the ledger) can drop
    // locks that another process counts on.
    if (QThread::currentThread() == ledger.home_thread_ && !ledger.sqlite()) {
        db_ = QSqlDatabase::contains(ledger.base_name_)
                  ? QSqlDatabase::database(ledger.base_name_, false)
                  : ledger.make_connection(ledger.base_name_);
        if (!db_.isOpen() && db_.open()) {
            ledger.settle(db_);
        }
        return;
    }
    owned_ = QStringLiteral("%1-call-%2").arg(ledger.base_name_).arg(++ledger.made_);
    db_ = ledger.make_connection(owned_);
}

QString SqlLedger::Connection::failed(const QString& error) {
    if (owned_.isEmpty()) {
        db_.close();
    }
    return ledger_.error_text(error);
}

SqlLedger::Connection::~Connection() {
    if (owned_.isEmpty()) {
        return;
    }
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(owned_);
}

QSqlDatabase SqlLedger::make_connection(const QString& name) const {
    const bool sqlite = this->sqlite();
    QSqlDatabase db =
        QSqlDatabase::addDatabase(sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), name);
    if (sqlite) {
        // A URI, so that only the preparation may make the file: a ledger
        // moved away while Skarvel runs is missed, not quietly made again
        // empty at its old place.
        db.setDatabaseName(QStringLiteral("file:%1?mode=%2")
                               .arg(QString::fromLatin1(QUrl::toPercentEncoding(sqlite_file(), "/")),
                                    creating_ ? QStringLiteral("rwc") : QStringLiteral("rw")));
        // A file another program holds is waited for, then reported.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1")
                                 .arg(scaled_seconds(10) * 1000));
    } else {
        db.setDatabaseName(location_.database);
        db.setHostName(location_.host);
        db.setPort(location_.port);
        db.setUserName(location_.user);
        QStringList options = location_.options;
        if (!options.join(QLatin1Char(' ')).contains(QLatin1String("connect_timeout="))) {
            options << QStringLiteral("connect_timeout=10");
        }
        db.setConnectOptions(options.join(QLatin1Char(';')));
    }
    if (db.open()) {
        settle(db);
    }
    return db;
}

QString SqlLedger::error_text(const QString& driver_text) const {
    // Gone: there once it was opened, not there now. (A file that could not
    // be made in the first place is said by the driver's own error.)
    if (sqlite() && !stand_in_ && prepared_ && !QFileInfo::exists(location_.path)) {
        lost_ = true;
        return QStringLiteral("the ledger %1 is gone: it was moved or deleted while Skarvel had "
                              "it open")
            .arg(location_.describe());
    }
    const QString text = ledger_error_text(driver_text, location_);
    if (sqlite() && is_damage(driver_text)) {
        lost_ = true;
    }
    return text;
}

void SqlLedger::settle(QSqlDatabase& db) const {
    if (location_.kind == LedgerLocation::Kind::SQLite) {
        QSqlQuery pragma(db);
        pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        pragma.exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    }
}

QString SqlLedger::prepare() {
    const bool sqlite = location_.kind == LedgerLocation::Kind::SQLite;
    const QString driver = sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        return QStringLiteral("Qt's %1 driver is not installed (on Debian: the package %2)")
            .arg(sqlite ? QStringLiteral("SQLite") : QStringLiteral("PostgreSQL"),
                 sqlite ? QStringLiteral("libqt6sql6-sqlite") : QStringLiteral("libqt6sql6-psql"));
    }
    if (sqlite) {
        const QString folder = QFileInfo(sqlite_file()).absolutePath();
        if (!QDir().mkpath(folder)) {
            return QStringLiteral("the ledger's folder %1 cannot be made (check its permissions "
                                  "and the disk)")
                .arg(folder);
        }
        if (!stand_in_) {
            // One name for the file in every process: its -wal and -shm are
            // found beside the name it is opened by.
            location_.path = sqlite_file::canonical_path(location_.path);
            if (const QString problem = sqlite_file::file_system_problem(location_.path);
                !problem.isEmpty()) {
                return problem;
            }
        }
    }
    creating_ = true;
    Connection connection(*this);
    creating_ = false;
    QSqlDatabase& db = connection.db();
    if (!db.isOpen()) {
        return error_text(db.lastError().text());
    }
    QString problem;
    int found = schema_version(db, &problem);
    if (!problem.isEmpty()) {
        return problem;
    }
    if (found > LEDGER_SCHEMA_VERSION) {
        read_only_reason_ =
            QStringLiteral("the ledger %1 was written by a newer Skarvel (its schema is version "
                           "%2; this Skarvel knows up to %3): it is shown, but nothing is "
                           "recorded in it. Update Skarvel on this station.")
                .arg(location_.describe())
                .arg(found)
                .arg(LEDGER_SCHEMA_VERSION);
        return {};
    }
    if (look_only_ && found < LEDGER_SCHEMA_VERSION && !stand_in_) {
        read_only_reason_ = QStringLiteral("the ledger %1 has not been made or upgraded for this "
                                           "Skarvel yet; a dry run leaves it as it is")
                                .arg(location_.describe());
        return {};
    }
    int made_from = -1;  // the version this process took the schema from
    while (found < LEDGER_SCHEMA_VERSION) {
        Transaction transaction(db, sqlite);
        if (!transaction.open()) {
            return error_text(transaction.error());
        }
        // Stations that start together on a new ledger make its schema one
        // after the other: a PostgreSQL lock held to the transaction's end
        // (SQLite's BEGIN IMMEDIATE does the same), then the version read
        // again, as the station before may have made it meanwhile.
        if (!sqlite) {
            QSqlQuery lock(db);
            if (!lock.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(SCHEMA_LOCK))) {
                return error_text(lock.lastError().text());
            }
        }
        const int from = schema_version(db, &problem);
        if (!problem.isEmpty()) {
            return problem;
        }
        if (from >= LEDGER_SCHEMA_VERSION) {
            break;
        }
        for (const QString& statement : ledger_schema::upgrade_from(from)) {
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                return error_text(query.lastError().text());
            }
        }
        if (from > 0) {
            QSqlQuery bump(db);
            bump.prepare(QStringLiteral("UPDATE skarvel_schema SET version = ?"));
            bump.addBindValue(from + 1);
            if (!bump.exec()) {
                return error_text(bump.lastError().text());
            }
        }
        if (const QString error = transaction.commit(); !error.isEmpty()) {
            return error_text(error);
        }
        if (made_from < 0) {
            made_from = from;
        }
        found = from + 1;
    }
    // A SQLite ledger is this station's own: its record log is given every
    // record at every opening where it lacks them. A shared one is copied
    // into the log of the station that brings it to this version.
    if (!stand_in_ && !look_only_ && (sqlite || made_from >= 0)) {
        tell_record_log(made_from);
    }
    return {};
}

int SqlLedger::schema_version(QSqlDatabase& db, QString* problem) const {
    if (!db.tables().contains(QStringLiteral("skarvel_schema"))) {
        return 0;
    }
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("SELECT MAX(version) FROM skarvel_schema"))) {
        *problem = error_text(version.lastError().text());
        return 0;
    }
    return version.next() ? version.value(0).toInt() : 0;
}

QString SqlLedger::write_problem() {
    if (!open_problem_.isEmpty()) {
        return open_problem_;
    }
    if (!read_only_reason_.isEmpty()) {
        return read_only_reason_;
    }
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    if (!db.isOpen() && !db.open()) {
        return error_text(db.lastError().text());
    }
    // A cheap statement that needs the server (or the file) to answer now.
    const QString probe = QStringLiteral("SELECT version FROM skarvel_schema");
    if (QSqlQuery first(db); !first.exec(probe)) {
        // A connection the server dropped is made again, once.
        first = QSqlQuery();
        db.close();
        if (!db.open()) {
            return error_text(db.lastError().text());
        }
        settle(db);
        QSqlQuery again(db);
        if (!again.exec(probe)) {
            return error_text(again.lastError().text());
        }
    }
    if (location_.kind == LedgerLocation::Kind::SQLite &&
        !QFileInfo(sqlite_file()).isWritable()) {
        return error_text(QStringLiteral("attempt to write a readonly database"));
    }
    return {};
}

std::optional<BoardRecord> SqlLedger::find_board(const QString& mac, QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return std::nullopt;
    }
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    Statement find(db, QStringLiteral("SELECT %1 FROM boards WHERE mac = ?")
                           .arg(QLatin1String(BOARD_COLUMNS)));
    find << ledger_mac(mac);
    if (!find.run()) {
        *error = connection.failed(find.error());
        return std::nullopt;
    }
    if (!find.query.next()) {
        return std::nullopt;
    }
    return board_from(find.query);
}

int SqlLedger::boards_with_key(const QString& key_sha256, QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return -1;
    }
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    Statement count(db, "SELECT COUNT(*) FROM boards WHERE key_sha256 = ?");
    count << key_sha256.toLower();
    if (!count.run() || !count.query.next()) {
        *error = connection.failed(count.error());
        return -1;
    }
    return count.query.value(0).toInt();
}

QString SqlLedger::claim(const QString& mac, const QString& operation_id, const QString& station,
                         QString* took_over) {
    Write write(*this);
    if (!write.problem.isEmpty()) {
        return write.problem;
    }
    QSqlDatabase& db = write.db();
    Transaction& transaction = write.transaction();
    const QString now = now_text();
    const QString key = ledger_mac(mac);
    Statement seen(db, "INSERT INTO boards (mac, first_seen, last_seen) VALUES (?, ?, ?) "
                       "ON CONFLICT (mac) DO NOTHING");
    seen << key << now << now;
    Statement holder(db, "SELECT claimed_by, claim_operation, claimed_at, claim_machine, "
                         "claim_pid FROM boards WHERE mac = ?");
    holder << key;
    if (!seen.run() || !holder.run() || !holder.query.next()) {
        return error_text(seen.ok && seen.query.isActive() ? holder.error() : seen.error());
    }
    const QString held_by = holder.query.value(0).toString();
    const QString held_for = holder.query.value(1).toString();
    const QString held_since = holder.query.value(2).toString();
    // A claim of a process of this very machine that no longer runs (killed
    // before it could record) is taken over at once.
    const bool holder_gone = !held_by.isEmpty() && held_by == station && !machine_id().isEmpty() &&
                             holder.query.value(3).toString() == machine_id() &&
                             !process_running(holder.query.value(4).toLongLong());
    const QString stale = ledger_time_text(QDateTime::currentDateTimeUtc().addSecs(-3600 * CLAIM_HOURS));
    Statement take(db, "UPDATE boards SET claimed_by = ?, claim_operation = ?, claimed_at = ?, "
                       "claim_machine = ?, claim_pid = ? WHERE mac = ? AND (claimed_by = '' OR "
                       "claim_operation = ? OR claim_operation = ? OR claimed_at < ?)");
    take << station << operation_id << now << machine_id()
         << QVariant::fromValue(qint64(QCoreApplication::applicationPid())) << key << operation_id
         << (holder_gone ? held_for : operation_id) << stale;
    if (!take.run()) {
        return error_text(take.error());
    }
    if (take.query.numRowsAffected() != 1) {
        return QStringLiteral("Board %1 is being prepared by %2 (claimed %3 UTC, operation %4): "
                              "nothing was burned. If that station stopped without finishing, "
                              "release the board with \"ledger release %1\" (a claim also "
                              "lapses after %5 hours).")
            .arg(mac_display(key), held_by, held_since.left(19).replace(QLatin1Char('T'), QLatin1Char(' ')),
                 held_for)
            .arg(CLAIM_HOURS);
    }
    if (const QString error = transaction.commit(); !error.isEmpty()) {
        return error_text(error);
    }
    if (took_over != nullptr) {
        took_over->clear();
        const QString since = QString(held_since.left(19)).replace(QLatin1Char('T'), QLatin1Char(' '));
        if (!held_by.isEmpty() && held_for != operation_id) {
            *took_over = holder_gone
                             ? QStringLiteral("the claim on this board since %1 UTC, left by a "
                                              "process of this station that no longer runs, was "
                                              "taken over")
                                   .arg(since)
                             : QStringLiteral("the claim of %1 on this board since %2 UTC was "
                                              "older than %3 hours and was taken over")
                                   .arg(held_by, since)
                                   .arg(CLAIM_HOURS);
        }
    }
    return {};
}

QString SqlLedger::record_all(const QList<LedgerRecord>& records, const std::optional<LogMark>& mark,
                              int* added) {
    Write write(*this);
    if (!write.problem.isEmpty()) {
        return write.problem;
    }
    QSqlDatabase& db = write.db();
    int new_ones = 0;
    for (const LedgerRecord& record : records) {
        bool known = false;
        if (const QString problem = insert(db, record.operation, record.board, &known);
            !problem.isEmpty()) {
            return problem;
        }
        new_ones += known ? 0 : 1;
    }
    if (mark) {
        // A mark only moves forward: two processes replaying one log at
        // once never take it back.
        Statement noted(db, "INSERT INTO record_log_marks (log_id, bytes, tail) VALUES (?, ?, ?) "
                            "ON CONFLICT (log_id) DO UPDATE SET tail = CASE WHEN excluded.bytes > "
                            "record_log_marks.bytes THEN excluded.tail ELSE record_log_marks.tail "
                            "END, bytes = CASE WHEN excluded.bytes > record_log_marks.bytes THEN "
                            "excluded.bytes ELSE record_log_marks.bytes END");
        noted << mark->log_id << QVariant::fromValue(mark->bytes)
              << QString::fromLatin1(mark->tail);
        if (!noted.run()) {
            return error_text(noted.error());
        }
    }
    if (const QString error = write.transaction().commit(); !error.isEmpty()) {
        return error_text(error);
    }
    if (added != nullptr) {
        *added = new_ones;
    }
    return {};
}

QString SqlLedger::insert(QSqlDatabase& db, const OperationRecord& operation,
                          const std::optional<BoardRecord>& board, bool* known) {
    // A record held already (a log replayed twice, by two processes at
    // once) adds nothing and changes nothing.
    Statement add(db, "INSERT INTO operations (id, mac, port, station, operation, started_at, "
                      "ended_at, success, message, key_sha256, efuse_before, efuse_after, "
                      "skarvel_version, tool_version, run_id, proof) VALUES (?, ?, ?, ?, ?, ?, ?, "
                      "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING");
    add << operation.id << ledger_mac(operation.mac) << operation.port << operation.station
        << operation.operation << ledger_time_text(operation.started)
        << ledger_time_text(operation.ended) << int(operation.success) << operation.message
        << operation.key_sha256.toLower() << operation.efuse_before << operation.efuse_after
        << operation.skarvel_version << operation.tool_version << operation.run_id
        << operation.proof;
    if (!add.run()) {
        return error_text(add.error());
    }
    *known = add.query.numRowsAffected() == 0;
    if (*known) {
        return {};
    }
    for (qsizetype i = 0; i < operation.images.size(); ++i) {
        const ImageRecord& image = operation.images[i];
        Statement written(db, "INSERT INTO operation_images (operation_id, position, address, "
                              "file_name, size, sha256, verified) VALUES (?, ?, ?, ?, ?, ?, ?)");
        written << operation.id << int(i) << qint64(image.address) << image.file_name
                << image.size << image.sha256 << int(image.verified);
        if (!written.run()) {
            return error_text(written.error());
        }
    }
    if (board) {
        const QDateTime seen_at = board->last_seen.isValid() ? board->last_seen : operation.ended;
        const QString seen = ledger_time_text(seen_at);
        // First seen: the board's own first sight where the record carries
        // it, else the start of this operation, which a claim (made during
        // the run) never precedes.
        QDateTime first = operation.started.isValid() ? operation.started : seen_at;
        if (board->first_seen.isValid() && board->first_seen < first) {
            first = board->first_seen;
        }
        Statement update(
            db,
            "INSERT INTO boards (mac, chip, chip_description, first_seen, last_seen, key_sha256, "
            "key_path, key_station, encryption_on, protections, reflashes_left, burn_finished, "
            "last_operation, last_success, last_message, last_station) VALUES (?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (mac) DO UPDATE SET "
            // An older record (a journal replayed late, another station's
            // slow write) never rolls the board back: what it says of the
            // board's state counts only when it is the newest, and the key
            // it burned counts when no key is recorded yet.
            "chip = CASE WHEN excluded.chip <> '' AND excluded.last_seen >= boards.last_seen THEN "
            "excluded.chip ELSE boards.chip END, chip_description = CASE WHEN "
            "excluded.chip_description <> '' AND excluded.last_seen >= boards.last_seen THEN "
            "excluded.chip_description ELSE boards.chip_description END, first_seen = CASE WHEN "
            "excluded.first_seen < boards.first_seen THEN excluded.first_seen ELSE "
            "boards.first_seen END, key_sha256 = CASE WHEN excluded.key_sha256 <> '' AND "
            "(boards.key_sha256 = '' OR excluded.last_seen >= boards.last_seen) THEN "
            "excluded.key_sha256 ELSE boards.key_sha256 END, key_path = CASE WHEN "
            "excluded.key_sha256 <> '' AND (boards.key_sha256 = '' OR excluded.last_seen >= "
            "boards.last_seen) THEN excluded.key_path ELSE boards.key_path END, key_station = "
            "CASE WHEN excluded.key_sha256 <> '' AND (boards.key_sha256 = '' OR "
            "excluded.last_seen >= boards.last_seen) THEN excluded.key_station ELSE "
            "boards.key_station END, encryption_on = CASE WHEN excluded.last_seen >= "
            "boards.last_seen THEN COALESCE(excluded.encryption_on, boards.encryption_on) ELSE "
            "boards.encryption_on END, protections = CASE WHEN excluded.last_seen >= "
            "boards.last_seen THEN COALESCE(excluded.protections, boards.protections) ELSE "
            "boards.protections END, reflashes_left = CASE WHEN excluded.last_seen >= "
            "boards.last_seen THEN COALESCE(excluded.reflashes_left, boards.reflashes_left) ELSE "
            "boards.reflashes_left END, burn_finished = CASE WHEN excluded.last_seen >= "
            "boards.last_seen THEN COALESCE(excluded.burn_finished, boards.burn_finished) ELSE "
            "boards.burn_finished END, last_operation = CASE WHEN excluded.last_seen >= "
            "boards.last_seen THEN excluded.last_operation ELSE boards.last_operation END, "
            "last_success = CASE WHEN excluded.last_seen >= boards.last_seen THEN "
            "excluded.last_success ELSE boards.last_success END, last_message = CASE WHEN "
            "excluded.last_seen >= boards.last_seen THEN excluded.last_message ELSE "
            "boards.last_message END, last_station = CASE WHEN excluded.last_seen >= "
            "boards.last_seen THEN excluded.last_station ELSE boards.last_station END, last_seen "
            "= CASE WHEN excluded.last_seen >= boards.last_seen THEN excluded.last_seen ELSE "
            "boards.last_seen END");
        update << ledger_mac(board->mac) << board->chip << board->chip_description
               << ledger_time_text(first) << seen << board->key_sha256.toLower() << board->key_path
               << board->key_station << optional_value(board->encryption_on)
               << nullable_text(board->protections, board->encryption_on.has_value())
               << optional_value(board->reflashes_left) << optional_value(board->burn_finished)
               << operation.operation << int(operation.success) << operation.message
               << operation.station;
        if (!update.run()) {
            return error_text(update.error());
        }
    }
    // The claim is on the operation's board (found by its key, not by a
    // scan of every board).
    Statement release(db, "UPDATE boards SET claimed_by = '', claim_operation = '', "
                          "claimed_at = '', claim_machine = '', claim_pid = 0 WHERE mac = ? AND "
                          "claim_operation = ?");
    release << ledger_mac(operation.mac) << operation.id;
    if (!release.run()) {
        return error_text(release.error());
    }
    return {};
}

std::optional<LogMark> SqlLedger::log_mark(const QString& log_id, QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return std::nullopt;
    }
    Connection connection(*this);
    Statement mark(connection.db(),
                   "SELECT bytes, tail, whole FROM record_log_marks WHERE log_id = ?");
    mark << log_id;
    if (!mark.run()) {
        *error = connection.failed(mark.error());
        return std::nullopt;
    }
    LogMark found{log_id, 0, {}};
    if (mark.query.next()) {
        found.bytes = mark.query.value(0).toLongLong();
        found.tail = mark.query.value(1).toString().toLatin1();
        found.whole = mark.query.value(2).toInt() != 0;
    }
    return found;
}

QString SqlLedger::set_log_whole(const QString& log_id, bool whole) {
    Write write(*this);
    if (!write.problem.isEmpty()) {
        return write.problem;
    }
    Statement noted(write.db(), "INSERT INTO record_log_marks (log_id, bytes, whole) VALUES (?, 0, "
                                "?) ON CONFLICT (log_id) DO UPDATE SET whole = excluded.whole");
    noted << log_id << int(whole);
    if (!noted.run()) {
        return error_text(noted.error());
    }
    return write.transaction().commit();
}

BoardPageKey SqlLedger::page_key(const BoardRecord& board) {
    return {ledger_time_text(board.last_seen), board.mac};
}

QList<BoardRecord> SqlLedger::boards(const QString& filter, const std::optional<BoardPageKey>& after,
                                     int limit, QString* error) {
    QList<BoardRecord> page;
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return page;
    }
    QString text = QStringLiteral("SELECT %1 FROM boards WHERE 1 = 1").arg(QLatin1String(BOARD_COLUMNS));
    QString pattern = filter.trimmed();
    if (!ledger_mac(pattern).isEmpty()) {
        pattern = ledger_mac(pattern);
    } else if (pattern.contains(QLatin1Char(':'))) {
        pattern.remove(QLatin1Char(':'));
    }
    if (!pattern.isEmpty()) {
        text += QStringLiteral(
            " AND (UPPER(mac) LIKE ? ESCAPE '!' OR UPPER(chip) LIKE ? ESCAPE '!' OR "
            "UPPER(key_sha256) LIKE ? ESCAPE '!' OR UPPER(last_station) LIKE ? ESCAPE '!' OR "
            "UPPER(key_path) LIKE ? ESCAPE '!')");
    }
    if (after) {
        text += QStringLiteral(" AND (last_seen < ? OR (last_seen = ? AND mac < ?))");
    }
    text += QStringLiteral(" ORDER BY last_seen DESC, mac DESC LIMIT ?");
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    Statement list(db, text);
    if (!pattern.isEmpty()) {
        QString escaped = pattern.toUpper();
        escaped.replace(QLatin1Char('!'), QLatin1String("!!"))
            .replace(QLatin1Char('%'), QLatin1String("!%"))
            .replace(QLatin1Char('_'), QLatin1String("!_"));
        const QString like = QLatin1Char('%') + escaped + QLatin1Char('%');
        list << like << like << like << like << like;
    }
    if (after) {
        list << after->last_seen << after->last_seen << after->mac;
    }
    list << limit;
    if (!list.run()) {
        *error = connection.failed(list.error());
        return page;
    }
    while (list.query.next()) {
        page << board_from(list.query);
    }
    return page;
}

QList<OperationRecord> SqlLedger::history(const QString& mac, QString* error) {
    QList<OperationRecord> operations;
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return operations;
    }
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    // In the order they ended: a write's start comes before the record of
    // the run it belongs to.
    Statement list(db, QStringLiteral("SELECT %1 FROM operations WHERE mac = ? ORDER BY "
                                      "ended_at, started_at, id")
                           .arg(QLatin1String(OPERATION_COLUMNS)));
    list << ledger_mac(mac);
    Statement images(db, "SELECT i.operation_id, i.address, i.file_name, i.size, i.sha256, "
                         "i.verified FROM operation_images i JOIN operations o ON o.id = "
                         "i.operation_id WHERE o.mac = ? ORDER BY i.operation_id, i.position");
    images << ledger_mac(mac);
    if (!list.run() || !images.run()) {
        *error = connection.failed(list.query.isActive() ? images.error() : list.error());
        return operations;
    }
    QHash<QString, QList<ImageRecord>> written;
    while (images.query.next()) {
        QString id;
        const ImageRecord image = image_from(images.query, &id);
        written[id] << image;
    }
    while (list.query.next()) {
        OperationRecord operation = operation_from(list.query);
        operation.images = written.value(operation.id);
        operations << operation;
    }
    return operations;
}

std::optional<bool> SqlLedger::has_operation(const QString& id, QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return std::nullopt;
    }
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    Statement known(db, "SELECT 1 FROM operations WHERE id = ?");
    known << id;
    if (!known.run()) {
        *error = connection.failed(known.error());
        return std::nullopt;
    }
    return known.query.next();
}

QString SqlLedger::release(const QString& mac, QString* released_from) {
    Write write(*this);
    if (!write.problem.isEmpty()) {
        return write.problem;
    }
    QSqlDatabase& db = write.db();
    Transaction& transaction = write.transaction();
    Statement holder(db, "SELECT claimed_by, claimed_at FROM boards WHERE mac = ?");
    holder << ledger_mac(mac);
    if (!holder.run()) {
        return error_text(holder.error());
    }
    if (!holder.query.next()) {
        return QStringLiteral("the ledger has no board %1").arg(mac_display(ledger_mac(mac)));
    }
    *released_from = holder.query.value(0).toString();
    Statement release(db, "UPDATE boards SET claimed_by = '', claim_operation = '', "
                          "claimed_at = '', claim_machine = '', claim_pid = 0 WHERE mac = ?");
    release << ledger_mac(mac);
    if (!release.run()) {
        return error_text(release.error());
    }
    return transaction.commit();
}

QString SqlLedger::for_each_board(const std::function<bool(const BoardRecord&)>& each) {
    std::optional<BoardPageKey> after;
    for (;;) {
        QString error;
        const QList<BoardRecord> page = boards({}, after, 1000, &error);
        if (!error.isEmpty()) {
            return error;
        }
        for (const BoardRecord& board : page) {
            if (!each(board)) {
                return {};
            }
        }
        if (page.size() < 1000) {
            return {};
        }
        after = page_key(page.last());
    }
}

bool is_damage(const QString& driver_text) {
    for (const char* words : {"not a database", "malformed", "corrupt"}) {
        if (driver_text.contains(QLatin1String(words), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

QString ledger_error_text(const QString& driver_text, const LedgerLocation& location) {
    const QString text = driver_text.trimmed();
    const auto has = [&text](const char* words) {
        return text.contains(QLatin1String(words), Qt::CaseInsensitive);
    };
    const QString where = location.describe();
    if (location.kind == LedgerLocation::Kind::SQLite) {
        if (has("locked") || has("busy")) {
            return QStringLiteral("the ledger %1 is locked by another program that keeps it busy; "
                                  "try again once it has finished (%2)")
                .arg(where, text);
        }
        if (is_damage(text)) {
            return QStringLiteral("the ledger %1 is damaged (%2): move it aside and keep it for "
                                  "its records; Skarvel then starts a new one")
                .arg(where, text);
        }
        if (has("disk is full") || has("disk full")) {
            return QStringLiteral("the disk of the ledger %1 is full (%2): free some space")
                .arg(where, text);
        }
        if (has("readonly") || has("read-only") || has("unable to open") || has("permission")) {
            return QStringLiteral("the ledger %1 cannot be written (%2): check the permissions of "
                                  "the file and its folder")
                .arg(where, text);
        }
        return QStringLiteral("the ledger %1 failed: %2").arg(where, text);
    }
    if (has("password authentication failed")) {
        return QStringLiteral("the %1 refused the password (%2): correct it in ~/.pgpass or "
                              "PGPASSWORD")
            .arg(where, text);
    }
    if (has("no password supplied") || has("password is required")) {
        return QStringLiteral("the server of the %1 asks for a password: put it in ~/.pgpass (or "
                              "PGPASSWORD) (%2)")
            .arg(where, text);
    }
    if (has("does not exist") && has("database")) {
        return QStringLiteral("the %1 does not exist: create it on the server (createdb) (%2)")
            .arg(where, text);
    }
    if (has("server closed the connection") || has("terminating connection") ||
        has("connection to server was lost") || has("no connection to the server")) {
        return QStringLiteral("the server of the %1 closed the connection (%2): check that it is "
                              "running, then try again")
            .arg(where, text);
    }
    if (has("could not connect") || has("connection refused") || has("timeout expired") ||
        has("could not translate host name") || has("no such file or directory")) {
        return QStringLiteral("the server of the %1 cannot be reached (%2): check that it runs "
                              "and that the address is right")
            .arg(where, text);
    }
    return QStringLiteral("the %1 failed: %2").arg(where, text);
}

}  // namespace skarvel
