/*
 * Gives each ledger test a location of its own in one of two backends, and turns a ledger's
 * content into text that can be compared. SetUp picks a path in the temporary folder for SQLite,
 * or finds the server's socket and creates a randomly named database through postgres_admin. The
 * name stays in database_, which ledger_text puts into the URL and TearDown uses for the drop.
 * ledger_dump works on an open ledger and needs no fixture.
 */
#include "tests/support/ledger_backends.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace skarvel::testing {

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

QString postgres_socket_folder(QString* why_not) {
    const QString folder = QStringLiteral(SKARVEL_TEST_PG_DIR);
    // PostgreSQL names its socket file after the port. Only the file's presence is checked here; a
    // server that does not answer shows up later as an open error in postgres_admin.
    if (QFileInfo::exists(folder + QStringLiteral("/.s.PGSQL.5432"))) {
        return folder;
    }
    *why_not = QStringLiteral(
        "no PostgreSQL server for the tests at %1: the server's programs are not installed "
        "(Debian package postgresql; scripts/setup.sh installs it), or the postgres_start "
        "fixture did not run (run the tests through ctest)")
                   .arg(folder);
    return {};
}

// Returns an empty string on success, otherwise the reason as text, whether the server was not
// found, the connection failed or the statement did.
QString postgres_admin(const QString& database, const QString& statement) {
    QString why;
    const QString folder = postgres_socket_folder(&why);
    if (folder.isEmpty()) {
        return why;
    }
    // Qt keeps connections in a process-wide table by name, and adding a name twice replaces the
    // earlier connection, so each call takes a new one.
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        // A host that starts with a slash is taken by libpq as the folder of a Unix socket.
        db.setHostName(folder);
        db.setUserName(QStringLiteral("skarvel"));
        db.setDatabaseName(database);
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                error = query.lastError().text();
            }
        }
        db.close();
    }
    // The block above has ended, so the query and the handle are gone; removing a connection that
    // is still in use makes Qt warn and can leak its resources.
    QSqlDatabase::removeDatabase(name);
    return error;
}

void LedgerTest::SetUp() {
    if (GetParam() == Backend::SQLite) {
        location_.kind = LedgerLocation::Kind::SQLite;
        location_.path = tree_.path(QStringLiteral("ledger.sqlite"));
        return;
    }
    QString why;
    const QString folder = postgres_socket_folder(&why);
    if (folder.isEmpty()) {
        GTEST_SKIP() << why.toStdString();
    }
    // Two fixed characters and 16 hex digits make a valid identifier without quotes, so the name
    // can be put straight into the statements. It is set before the database exists; IF EXISTS in
    // TearDown covers a failed creation.
    database_ = QStringLiteral("t_") +
                QUuid::createUuid().toString(QUuid::Id128).left(16);
    const QString error = postgres_admin(QStringLiteral("postgres"),
                                         QStringLiteral("CREATE DATABASE %1").arg(database_));
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    location_.kind = LedgerLocation::Kind::PostgreSQL;
    location_.host = folder;
    location_.user = QStringLiteral("skarvel");
    location_.database = database_;
}

void LedgerTest::TearDown() {
    if (!database_.isEmpty()) {
        // Runs from the postgres database because a session cannot drop the one it is connected
        // to. FORCE ends sessions a test left open, which would otherwise block the drop.
        postgres_admin(QStringLiteral("postgres"),
                       QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(database_));
    }
}

QString LedgerTest::ledger_text() const {
    if (location_.kind == LedgerLocation::Kind::SQLite) {
        return location_.path;
    }
    return QStringLiteral("postgresql://skarvel@/%1?host=%2").arg(database_, location_.host);
}

QStringList ledger_dump(SqlLedger& ledger) {
    QStringList lines;
    // An unset value gives "-", so it stays distinct from false or zero, which give "0".
    const auto opt = [](const auto& value) {
        return value ? QString::number(int(*value)) : QStringLiteral("-");
    };
    const QString error = ledger.for_each_board([&](const BoardRecord& b) {
        lines << QStringList{b.mac, b.chip, b.chip_description, ledger_time_text(b.first_seen),
                             ledger_time_text(b.last_seen), b.key_sha256, b.key_path, b.key_station,
                             opt(b.encryption_on), b.protections, opt(b.reflashes_left),
                             opt(b.burn_finished), b.last_operation, QString::number(b.last_success),
                             b.last_message, b.last_station}
                     .join(QLatin1Char('|'));
        QString failed;
        for (const OperationRecord& op : ledger.history(b.mac, &failed)) {
            QStringList images;
            for (const ImageRecord& image : op.images) {
                images << QStringLiteral("%1:%2:%3:%4:%5")
                              .arg(image.address)
                              .arg(image.file_name)
                              .arg(image.size)
                              .arg(image.sha256)
                              .arg(image.verified);
            }
            lines << QStringLiteral("  ") +
                         QStringList{op.id, op.mac, op.port, op.station, op.operation,
                                     ledger_time_text(op.started), ledger_time_text(op.ended),
                                     QString::number(op.success), op.message, op.key_sha256,
                                     op.efuse_before, op.efuse_after, op.skarvel_version,
                                     op.tool_version, op.run_id, op.proof, images.join(',')}
                             .join(QLatin1Char('|'));
        }
        // Read errors become lines of the dump, so a history that could not be read does not look
        // like an empty one.
        if (!failed.isEmpty()) {
            lines << QStringLiteral("history failed: ") + failed;
        }
        return true;
    });
    if (!error.isEmpty()) {
        lines << QStringLiteral("list failed: ") + error;
    }
    return lines;
}

}  // namespace skarvel::testing
