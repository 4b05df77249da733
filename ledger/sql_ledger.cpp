// A SQL ledger's connections, its schema and what it tells of its errors.
// Its claims, records and listings are in sql_ledger_claims.cpp,
// sql_ledger_records.cpp and sql_ledger_listing.cpp.

#include "ledger/sql_ledger.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include "core/tools/tool_run.h"
#include "ledger/schema.h"
#include "ledger/sql_ledger_write.h"
#include "ledger/sql_rows.h"
#include "ledger/sqlite_file.h"

namespace skarvel {

using namespace sql;

namespace {

// The key of the PostgreSQL advisory lock that orders schema changes.
constexpr qint64 SCHEMA_LOCK = 0x536b617276656c;  // "Skarvel"

}  // namespace

// Qt shares connection names across the whole process, so a random id keeps two ledgers apart,
// even two of the same location.
SqlLedger::SqlLedger(LedgerLocation location)
    : location_(std::move(location)),
      base_name_(QStringLiteral("skarvel-ledger-%1")
                     .arg(QUuid::createUuid().toString(QUuid::WithoutBraces))) {}

// The inner block ends the local handle before removeDatabase(), which needs every handle on the
// connection gone. Passing false keeps the lookup from opening a connection just to close it.
SqlLedger::~SqlLedger() {
    {
        QSqlDatabase db = QSqlDatabase::database(base_name_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(base_name_);
}

// Returns a ledger even when the preparation fails, with the reason in open_problem_. home_thread_
// must be set before prepare(), since Connection compares against it to choose between the lasting
// and the per-call connection.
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
    // Only from here on does error_text() take a missing file for one moved or deleted; during
    // prepare() it may not have been made yet.
    ledger->prepared_ = true;
    return ledger;
}

// Makes a ledger that is never prepared. `problem` must not be empty, or reads and writes would go
// on to a ledger whose schema nobody checked.
std::unique_ptr<SqlLedger> SqlLedger::unavailable(const QString& problem,
                                                  const std::optional<LedgerLocation>& location,
                                                  bool awaits_fresh) {
    std::unique_ptr<SqlLedger> ledger(new SqlLedger(location.value_or(default_ledger_location())));
    ledger->home_thread_ = QThread::currentThread();
    ledger->open_problem_ = problem;
    ledger->awaits_fresh_ = awaits_fresh;
    return ledger;
}

// Runs SQLite's quick check, which reads through the file. The result is empty also for PostgreSQL
// and for a ledger that failed to open, though nothing is checked then.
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
    // A sound file gives the single row "ok", a damaged one a row for each problem, so anything
    // but exactly that one row is damage.
    if (found == QStringList{QStringLiteral("ok")}) {
        return {};
    }
    lost_ = true;
    // The word "malformed" makes is_damage() recognise the text, so that the message becomes the
    // one for a damaged file. At most three findings are quoted.
    return ledger_error_text(QStringLiteral("database disk image is malformed: %1")
                                 .arg(found.mid(0, 3).join(QStringLiteral("; "))),
                             location_);
}

// PostgreSQL on the thread that opened the ledger reuses one lasting connection. SQLite, and calls
// from other threads, get one with a numbered name that the destructor removes, since a Qt
// connection may be used only in the thread that made it. Queries must be declared after the
// Connection, so that they are gone before it is.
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

// Closing the lasting connection after an error makes the next Connection open it afresh, so a
// dropped server does not fail every later read. A per-call connection ends with the call anyway.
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
    // The member is itself a handle on the connection, so it is emptied first; otherwise Qt would
    // find the connection still in use.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(owned_);
}

QSqlDatabase SqlLedger::make_connection(const QString& name) const {
    const bool sqlite = this->sqlite();
    QSqlDatabase db =
        QSqlDatabase::addDatabase(sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), name);
    // Percent-encoding keeps `?`, `#` or `%` in a path from being read as part of the URI:
    // `a?b.sqlite` becomes `a%3Fb.sqlite`, while `/` stays as it is.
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
        // Ten seconds is the limit for connecting unless the ledger's own options set one. The
        // options are joined with spaces only for this search; Qt wants semicolons between them.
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

// WAL lets readers go on while another process writes. SQLite keeps the foreign key setting per
// connection, not in the file, so each new connection needs it, or the reference from
// operation_images to operations is not enforced.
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
    if (look_only_ && found == 0 && !stand_in_) {
        // A ledger that was never made (a new PostgreSQL database): the run
        // makes its tables, so a dry run reads it as the empty ledger it is
        // about to be, and takes no write.
        unmade_ = true;
        notes_ << QStringLiteral("The ledger %1 has no tables yet: the run makes them. This dry "
                                 "run leaves it as it is and reads it as empty.")
                      .arg(location_.describe());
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

// The table's absence is what marks version 0, so it is looked for first; a failing SELECT then
// means a ledger in trouble, not a new one. An error also returns 0, so callers test `problem`
// before the number.
int SqlLedger::schema_version(QSqlDatabase& db, QString* problem) const {
    if (!db.tables().contains(QStringLiteral("skarvel_schema"))) {
        return 0;
    }
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("SELECT MAX(version) FROM skarvel_schema"))) {
        *problem = error_text(version.lastError().text());
        return 0;
    }
    // MAX() gives one row even on an empty table; its value is NULL then, which toInt() makes 0.
    return version.next() ? version.value(0).toInt() : 0;
}

QString SqlLedger::write_problem() {
    if (!open_problem_.isEmpty()) {
        return open_problem_;
    }
    if (!read_only_reason_.isEmpty()) {
        return read_only_reason_;
    }
    if (unmade_) {
        return {};  // the run would make it; a write itself is refused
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

// A match makes error_text() set lost_, so words added here must not occur in passing errors such
// as that of a locked file.
bool is_damage(const QString& driver_text) {
    for (const char* words : {"not a database", "malformed", "corrupt"}) {
        if (driver_text.contains(QLatin1String(words), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// The first match wins, so the order of the tests is part of the result. The driver's own text
// stays in each message, and a text that no test knows gets the general one of its backend.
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
    // Both words are asked for, since PostgreSQL also says "does not exist" of roles and tables,
    // where creating a database would not help.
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
