// Where the ledger is: the URL forms taken apart for Qt's PostgreSQL driver
// (which takes no URL), the SQLite forms, and everything refused, above all
// what could smuggle another connection option or a password in.

#include <gtest/gtest.h>

#include <QDir>

#include "ledger/ledger_location.h"
#include "ledger/ledger_session.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"

namespace skarvel {
namespace {

TEST(LedgerLocation, PostgresqlUrlsAreTakenApart) {
    const struct {
        const char* url;
        const char* host;
        int port;
        const char* database;
        const char* user;
        QStringList options;
    } cases[] = {
        {"postgresql://skarvel@db1.example.com:5433/production?sslmode=require",
         "db1.example.com", 5433, "production", "skarvel", {"sslmode=require"}},
        {"postgres://db1/ledger", "db1", 5432, "ledger", "", {}},
        {"postgresql://ops@10.0.0.7/boards?sslmode=verify-full&connect_timeout=5", "10.0.0.7",
         5432, "boards", "ops", {"sslmode=verify-full", "connect_timeout=5"}},
        {"postgresql://ops@/boards?host=/run/postgresql", "/run/postgresql", 5432, "boards",
         "ops", {}},
        {"postgresql://%2Fvar%2Frun%2Fpostgresql/boards", "/var/run/postgresql", 5432, "boards",
         "", {}},
        {"postgresql://ops@[::1]:6000/boards", "::1", 6000, "boards", "ops", {}},
        {"postgresql://ops%40site@db1/boards", "db1", 5432, "boards", "ops@site", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        QString error;
        const auto location = parse_ledger_location(QString::fromLatin1(c.url), &error);
        ASSERT_TRUE(location) << error.toStdString();
        EXPECT_EQ(location->kind, LedgerLocation::Kind::PostgreSQL);
        EXPECT_EQ(location->host, c.host);
        EXPECT_EQ(location->port, c.port);
        EXPECT_EQ(location->database, c.database);
        EXPECT_EQ(location->user, c.user);
        EXPECT_EQ(location->options, c.options);
    }
}

TEST(LedgerLocation, RefusedFormsSayWhy) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        // A password never sits in Skarvel's settings or on a command line.
        {"postgresql://ops:secret@db1/boards", "~/.pgpass"},
        {"postgresql://db1/boards?password=secret", "~/.pgpass"},
        {"postgresql://db1/boards?passfile=/tmp/x", "~/.pgpass"},
        // Nothing that libpq would read as another option.
        {"postgresql://db1/boards?application_name=a%20password%3Dx", "is not a value"},
        {"postgresql://db1/boards?sslmode=require%20host%3Devil", "is not a value"},
        {"postgresql://db1/bo%20ards", "holds characters"},
        {"postgresql://db1/boards?host=relative/dir", "absolute path"},
        {"postgresql://db1/boards?host=/tmp/a%20b", "absolute path"},
        {"postgresql://db1/boards?options=-c%20x", "unknown connection option 'options'"},
        {"postgresql://db1/boards?sslmode=sometimes", "is not a value sslmode takes"},
        {"postgresql://db1/", "names no database"},
        {"postgresql://db1", "names no database"},
        {"postgresql://db1/a/b", "cannot contain '/'"},
        {"postgresql://db1:99999/boards", "URL"},
        {"postgresql://db1:0/boards", "between 1 and 65535"},
        {"postgresql://db1/boards#top", "fragment"},
        {"mysql://db1/boards", "neither a postgresql:// URL nor a SQLite file"},
        {"ledger.txt", "ending in .sqlite or .db"},
        {"sqlite:", "needs a file name"},
        {"sqlite:/var/lib/", "needs a file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QString error;
        EXPECT_FALSE(parse_ledger_location(QString::fromLatin1(c.text), &error));
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.why))) << error.toStdString();
        EXPECT_FALSE(error.contains("secret")) << "the password is repeated";
    }
}

TEST(LedgerLocation, SqliteFilesAndTheDefault) {
    QString error;
    const auto plain = parse_ledger_location("boards.sqlite", &error);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->kind, LedgerLocation::Kind::SQLite);
    EXPECT_EQ(plain->path, QDir::current().absoluteFilePath("boards.sqlite"));
    const auto url = parse_ledger_location("sqlite:///srv/skarvel/ledger.db", &error);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "/srv/skarvel/ledger.db");
    // Nothing given: the station's own file in the application data folder.
    const auto none = parse_ledger_location("   ", &error);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, LedgerLocation::Kind::SQLite);
    EXPECT_TRUE(none->path.endsWith("/ledger.sqlite")) << none->path.toStdString();
    EXPECT_EQ(none->path, default_ledger_location().path);
}

TEST(LedgerLocation, TheCommandLineBeatsTheEnvironmentWhichBeatsTheSetting) {
    testing::ScopedEnv env("SKARVEL_LEDGER", "postgresql://db1/from_env");
    EXPECT_EQ(chosen_ledger_text("given.sqlite", "stored.sqlite"), "given.sqlite");
    EXPECT_EQ(chosen_ledger_text("", "stored.sqlite"), "postgresql://db1/from_env");
    testing::ScopedEnv cleared("SKARVEL_LEDGER", "");
    EXPECT_EQ(chosen_ledger_text(" ", "stored.sqlite"), "stored.sqlite");
    EXPECT_EQ(chosen_ledger_text("", ""), "");
}

}  // namespace
}  // namespace skarvel
