#pragma once

// Where the ledger is: a SQLite file on this station, or a PostgreSQL
// database that several stations share, given as
//
//   postgresql://user@host:5432/dbname?sslmode=require
//   postgresql://user@/dbname?host=/run/postgresql        (a socket folder)
//   sqlite:/path/to/ledger.sqlite, or a path ending in .sqlite or .db
//
// Qt's PostgreSQL driver takes no URL, so the URL is taken apart here. What
// reaches the driver is checked piece by piece: a value that could carry
// another connection option (a blank, a quote, a semicolon) is refused, and
// so is a password: it comes from libpq's own sources (~/.pgpass,
// PGPASSWORD), never from Skarvel's settings or a command line that other
// users can see.

#include <QString>
#include <QStringList>
#include <optional>

namespace skarvel {

struct LedgerLocation {
    enum class Kind { SQLite, PostgreSQL };
    Kind kind = Kind::SQLite;
    QString path;  // SQLite: the file
    // PostgreSQL: an empty host is libpq's default (its socket folder).
    QString host;
    int port = 5432;
    QString database;
    QString user;  // empty: libpq's default (the login name)
    QStringList options;  // "sslmode=require", "connect_timeout=10"

    // For messages: the file, or "database D on H" (never a password: there is none).
    QString describe() const;
    // The ledger's name in record logs: "sqlite:" and the file, or the
    // server and database without user or options ("postgresql://db1:5432/
    // skarvel"), so that stations naming one server alike name one ledger.
    QString name() const;
};

// Takes the URL (or path) apart; nullopt and `error` when it is refused.
std::optional<LedgerLocation> parse_ledger_location(const QString& text, QString* error);

// The ledger used when none is given: ledger.sqlite in the application data
// folder.
LedgerLocation default_ledger_location();

}  // namespace skarvel
