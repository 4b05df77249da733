// Reading a SQL ledger: one board, the boards with a key, the boards page
// by page, a board's history.

#include <QRegularExpression>
#include <QSqlQuery>
#include <QVariant>

#include "ledger/sql_ledger.h"

#include "ledger/sql_ledger_write.h"
#include "ledger/sql_rows.h"

namespace skarvel {

using namespace sql;

std::optional<BoardRecord> SqlLedger::find_board(const QString& mac, QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return std::nullopt;
    }
    if (unmade_) {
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

QStringList SqlLedger::boards_with_key(const QString& key_sha256, QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return {};
    }
    if (unmade_) {
        return {};
    }
    Connection connection(*this);
    QSqlDatabase& db = connection.db();
    Statement find(db, "SELECT mac FROM boards WHERE key_sha256 = ? ORDER BY mac");
    find << key_sha256.toLower();
    if (!find.run()) {
        *error = connection.failed(find.error());
        return {};
    }
    QStringList macs;
    while (find.query.next()) {
        macs << find.query.value(0).toString();
    }
    return macs;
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
    if (unmade_) {
        return page;
    }
    QString text = QStringLiteral("SELECT %1 FROM boards WHERE 1 = 1").arg(QLatin1String(BOARD_COLUMNS));
    QString pattern = filter.trimmed();
    // A MAC as people write it, whole or in part: with colons or dashes.
    static const QRegularExpression mac_part(
        QStringLiteral("^[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2})+[:-]?$"));
    if (!ledger_mac(pattern).isEmpty()) {
        pattern = ledger_mac(pattern);
    } else if (mac_part.match(pattern).hasMatch()) {
        pattern.remove(QLatin1Char(':')).remove(QLatin1Char('-'));
    }
    // A short run of hex digits ("C3") is a chip or a name, not a piece of
    // a MAC or a key's fingerprint, where it would match almost anything.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
    const bool hex_run = hex.match(pattern).hasMatch();
    QStringList columns{QStringLiteral("chip"), QStringLiteral("last_station"),
                        QStringLiteral("key_path"), QStringLiteral("COALESCE(mode, '')")};
    if (hex_run && pattern.size() >= 4) {
        columns << QStringLiteral("mac");
    }
    if (hex_run && pattern.size() >= 8) {
        columns << QStringLiteral("key_sha256");
    }
    if (!pattern.isEmpty()) {
        QStringList matches;
        for (const QString& column : columns) {
            matches << QStringLiteral("UPPER(%1) LIKE ? ESCAPE '!'").arg(column);
        }
        text += QStringLiteral(" AND (%1)").arg(matches.join(QStringLiteral(" OR ")));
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
        for (qsizetype i = 0; i < columns.size(); ++i) {
            list << like;
        }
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
    if (unmade_) {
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

}  // namespace skarvel
