/*
 * Turns the text given for a ledger into a LedgerLocation, or refuses it with a reason. A
 * PostgreSQL URL is first searched by hand for a password and a socket folder, then split by QUrl,
 * and its decoded pieces must pass a character check or the pattern of their option. Other text is
 * taken as a SQLite path and made absolute, and empty text gives the default file. Of the two
 * texts made from a location, one is for people to read and the other identifies the ledger in
 * record logs, so changing the second would part a ledger from records already logged under it.
 */
#include "ledger/ledger_location.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

namespace skarvel {

namespace {

// Values reach libpq inside its "key=value key=value" string: nothing that
// could end one value and begin another.
bool plain_value(const QString& value) {
    // At least one character is needed, so an empty value does not match. Callers for which empty
    // means libpq's default have to test for that first.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.:\\-/@+]+$"));
    return plain.match(value).hasMatch();
}

// The name is compared exactly, upper and lower case included. Each pattern needs its own ^ and $,
// because match() is content with a fitting piece inside a longer value.
struct OptionRule {
    const char* name;
    const char* pattern;
};

// The connection options accepted in the query, with the values each takes.
constexpr OptionRule OPTIONS[] = {
    {"sslmode", "^(disable|allow|prefer|require|verify-ca|verify-full)$"},
    {"connect_timeout", "^[0-9]{1,4}$"},
    {"application_name", "^[A-Za-z0-9_.\\-]{1,63}$"},
    {"sslrootcert", "^/[A-Za-z0-9_.\\-/]+$"},
    {"sslcert", "^/[A-Za-z0-9_.\\-/]+$"},
    {"sslkey", "^/[A-Za-z0-9_.\\-/]+$"},
    {"target_session_attrs", "^(any|read-write)$"},
};

// Returns nullopt so that a caller can refuse in one return statement; a caller that does not want
// the reason may pass a null error.
std::optional<LedgerLocation> refuse(QString* error, const QString& why) {
    if (error != nullptr) {
        *error = why;
    }
    return std::nullopt;
}

std::optional<LedgerLocation> parse_postgresql(const QString& given, QString* error) {
    // The authority by hand first: QUrl takes neither a password it should
    // refuse quietly nor a socket folder written as the host ("%2Frun%2F...").
    QString text = given;
    const qsizetype start = text.indexOf(QLatin1String("//")) + 2;
    qsizetype end = start;
    while (end < text.size() && text[end] != QLatin1Char('/') && text[end] != QLatin1Char('?') &&
           text[end] != QLatin1Char('#')) {
        ++end;
    }
    const QString authority = text.mid(start, end - start);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    // A colon before the last '@' introduces a password, one after it a port. Without an '@', at
    // is -1, and at + 1 below makes the whole authority the host.
    if (at >= 0 && authority.left(at).contains(QLatin1Char(':'))) {
        return refuse(error,
                      QStringLiteral("a password does not belong in the ledger's URL: put it in "
                                     "~/.pgpass (or PGPASSWORD), where PostgreSQL's own client "
                                     "library reads it"));
    }
    QString socket_host;
    const QString host_port = authority.mid(at + 1);
    if (host_port.startsWith(QLatin1String("%2F"), Qt::CaseInsensitive)) {
        socket_host = QUrl::fromPercentEncoding(host_port.section(QLatin1Char(':'), 0, 0).toUtf8());
        text.replace(start + at + 1, host_port.section(QLatin1Char(':'), 0, 0).size(),
                     QStringLiteral("socket.invalid"));
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return refuse(error, QStringLiteral("not a valid URL (%1)").arg(url.errorString()));
    }
    // A URL that ends in a bare '#' has an empty fragment, so the character itself is looked for
    // as well.
    if (!url.fragment().isEmpty() || text.contains(QLatin1Char('#'))) {
        return refuse(error, QStringLiteral("a URL with a fragment (#...) is not a database"));
    }
    LedgerLocation location;
    location.kind = LedgerLocation::Kind::PostgreSQL;
    location.user = url.userName(QUrl::FullyDecoded);
    location.host = socket_host.isEmpty() ? url.host(QUrl::FullyDecoded) : socket_host;
    // QUrl reports -1 when there is no port, and the default of 5432 then stays.
    if (url.port() != -1) {
        if (url.port() < 1 || url.port() > 65535) {
            return refuse(error, QStringLiteral("the port must be between 1 and 65535"));
        }
        // QUrl does not tell "db1:" from "db1", so the text taken by hand decides whether a port
        // was begun and left out.
        location.port = url.port();
    } else if (host_port.endsWith(QLatin1Char(':'))) {
        return refuse(error, QStringLiteral("the port is empty"));
    }
    // The path begins with the '/' that ends the authority; mid(1) drops it. As the path is
    // decoded, a %2F in the name is refused below like a plain slash.
    location.database = url.path(QUrl::FullyDecoded).mid(1);
    if (location.database.isEmpty()) {
        return refuse(error, QStringLiteral("the URL names no database (postgresql://user@host/"
                                            "DATABASE)"));
    }
    if (location.database.contains(QLatin1Char('/'))) {
        return refuse(error, QStringLiteral("the database name cannot contain '/'"));
    }
    const QUrlQuery query(url);
    // The pairs are split while still encoded and decoded one by one afterwards, so a %26 or %3D
    // inside a value does not act as a separator.
    for (const auto& [key, value_encoded] : query.queryItems(QUrl::FullyEncoded)) {
        const QString name = QUrl::fromPercentEncoding(key.toUtf8());
        const QString value = QUrl::fromPercentEncoding(value_encoded.toUtf8());
        // A socket folder given here replaces the host of the authority, which is how a URL with
        // an empty host names one. It is stored as the host, not among the options.
        if (name == QLatin1String("host")) {
            if (!value.startsWith(QLatin1Char('/')) || !plain_value(value)) {
                return refuse(error, QStringLiteral("host= in the query takes the absolute path "
                                                    "of a socket folder"));
            }
            location.host = value;
            continue;
        }
        if (name == QLatin1String("password") || name == QLatin1String("passfile")) {
            return refuse(error, QStringLiteral("a password does not belong in the ledger's URL: "
                                                "put it in ~/.pgpass (or PGPASSWORD)"));
        }
        const OptionRule* rule = nullptr;
        for (const OptionRule& candidate : OPTIONS) {
            if (name == QLatin1String(candidate.name)) {
                rule = &candidate;
            }
        }
        if (rule == nullptr) {
            // The list in the message is built from OPTIONS, so a new rule shows up by itself;
            // "host" is added because it is handled above and has no rule.
            QStringList known{QStringLiteral("host")};
            for (const OptionRule& candidate : OPTIONS) {
                known << QString::fromLatin1(candidate.name);
            }
            return refuse(error, QStringLiteral("unknown connection option '%1' (known: %2)")
                                     .arg(name, known.join(QStringLiteral(", "))));
        }
        if (!QRegularExpression(QString::fromLatin1(rule->pattern)).match(value).hasMatch()) {
            return refuse(error, QStringLiteral("'%1' is not a value %2 takes").arg(value, name));
        }
        location.options << QStringLiteral("%1=%2").arg(name, value);
    }
    // These are checked after decoding, since an encoded character would look harmless before: the
    // database my%20db arrives as "my db" and is refused for its blank. An empty user or host
    // passes.
    for (const QString& part : {location.user, location.host, location.database}) {
        if (!part.isEmpty() && !plain_value(part)) {
            return refuse(error, QStringLiteral("'%1' holds characters a user, host or database "
                                                "name here may not (blanks, quotes, ';', '=')")
                                     .arg(part));
        }
    }
    return location;
}

}  // namespace

QString LedgerLocation::describe() const {
    if (kind == Kind::SQLite) {
        return path;
    }
    QString text = QStringLiteral("PostgreSQL database %1").arg(database);
    if (!host.isEmpty()) {
        // A leading slash marks a socket folder, the same sign that the query's host= demands.
        text += host.startsWith(QLatin1Char('/')) ? QStringLiteral(" (socket in %1)").arg(host)
                                                  : QStringLiteral(" on %1:%2").arg(host).arg(port);
    }
    if (!user.isEmpty()) {
        text += QStringLiteral(" as %1").arg(user);
    }
    return text;
}

QString LedgerLocation::name() const {
    if (kind == Kind::SQLite) {
        return QStringLiteral("sqlite:") + path;
    }
    return QStringLiteral("postgresql://%1:%2/%3").arg(host.toLower()).arg(port).arg(database);
}

std::optional<LedgerLocation> parse_ledger_location(const QString& given, QString* error) {
    const QString text = given.trimmed();
    if (text.isEmpty()) {
        return default_ledger_location();
    }
    if (text.startsWith(QLatin1String("postgresql://")) ||
        text.startsWith(QLatin1String("postgres://"))) {
        return parse_postgresql(text, error);
    }
    QString path = text;
    if (path.startsWith(QLatin1String("sqlite:"))) {
        path = path.mid(7);
        // Leading slashes shrink to one: ///srv/a.sqlite becomes /srv/a.sqlite, while
        // sqlite:a.sqlite has none and stays relative.
        while (path.startsWith(QLatin1String("//"))) {
            path = path.mid(1);
        }
    } else if (text.contains(QLatin1String("://"))) {
        // Only the scheme is quoted in the message, as the rest of a foreign URL may hold a
        // password.
        return refuse(error, QStringLiteral("'%1' is neither a postgresql:// URL nor a SQLite file")
                                 .arg(text.section(QLatin1String("://"), 0, 0)));
    } else if (!path.endsWith(QLatin1String(".sqlite")) && !path.endsWith(QLatin1String(".db"))) {
        return refuse(error, QStringLiteral("give a postgresql:// URL, or a SQLite file ending in "
                                            ".sqlite or .db (or sqlite:PATH)"));
    }
    // Reached with an empty path by "sqlite:" alone, and with a final slash by a folder.
    if (path.isEmpty() || path.endsWith(QLatin1Char('/'))) {
        return refuse(error, QStringLiteral("the SQLite ledger needs a file name"));
    }
    LedgerLocation location;
    // A relative path is fixed against the current folder now, so a later change of folder does
    // not move the ledger. Symbolic links are not resolved here.
    location.path = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    return location;
}

LedgerLocation default_ledger_location() {
    LedgerLocation location;
    // Only the path is formed; neither the folder nor the file is made here.
    location.path = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                        .filePath(QStringLiteral("ledger.sqlite"));
    return location;
}

}  // namespace skarvel
