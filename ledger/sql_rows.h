#pragma once

// The ledger's SQL pieces shared by its source files: a statement with its
// values, a transaction, and a board or operation from a row. Internal to
// ledger/.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <optional>

#include "core/records/board_ledger.h"

namespace skarvel::sql {

template <typename T>
inline QVariant optional_value(const std::optional<T>& value) {
    return value ? QVariant::fromValue(int(*value)) : QVariant(QMetaType::fromType<int>());
}

inline QVariant nullable_text(const QString& text, bool known) {
    return known ? QVariant(text) : QVariant(QMetaType::fromType<QString>());
}

inline constexpr char BOARD_COLUMNS[] =
    "mac, chip, chip_description, first_seen, last_seen, key_sha256, key_path, key_station, "
    "encryption_on, protections, reflashes_left, burn_finished, last_operation, last_success, "
    "last_message, last_station, claimed_by, claimed_at, mode, flash_bytes";

BoardRecord board_from(const QSqlQuery& query);

inline constexpr char OPERATION_COLUMNS[] =
    "id, mac, port, station, operation, started_at, ended_at, success, message, key_sha256, "
    "efuse_before, efuse_after, skarvel_version, tool_version, run_id, proof, coverage";

// An operation from a row of OPERATION_COLUMNS (without its images).
OperationRecord operation_from(const QSqlQuery& query);
// An image from a row of (operation_id, address, file_name, size, sha256,
// verified), and its operation's id.
ImageRecord image_from(const QSqlQuery& query, QString* operation_id);

// One statement with its values; the error in words, or empty.
struct Statement {
    Statement(QSqlDatabase& db, const char* text) : query(db) {
        ok = query.prepare(QString::fromLatin1(text));
    }
    Statement(QSqlDatabase& db, const QString& text) : query(db) { ok = query.prepare(text); }
    Statement& operator<<(const QVariant& value) {
        query.addBindValue(value);
        return *this;
    }
    // Text is never NULL (the columns say NOT NULL); unknowns go through
    // the QVariant form above.
    Statement& operator<<(const QString& text) {
        query.addBindValue(text.isNull() ? QStringLiteral("") : text);
        return *this;
    }
    bool run() { return ok && query.exec(); }
    QString error() const { return query.lastError().text(); }

    QSqlQuery query;
    bool ok = false;
};

// A transaction that is rolled back unless committed. SQLite's is taken
// for writing at once, so that two writers wait for each other instead of
// one failing when it moves from reading to writing.
class Transaction {
  public:
    Transaction(QSqlDatabase& db, bool sqlite) : db_(db) {
        QSqlQuery begin(db_);
        open_ = sqlite ? begin.exec(QStringLiteral("BEGIN IMMEDIATE")) : db_.transaction();
        if (!open_) {
            error_ = sqlite ? begin.lastError().text() : db_.lastError().text();
        }
    }
    ~Transaction() {
        if (open_) {
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
        }
    }
    bool open() const { return open_; }
    QString error() const { return error_; }
    QString commit() {
        QSqlQuery commit(db_);
        if (!commit.exec(QStringLiteral("COMMIT"))) {
            return commit.lastError().text();
        }
        open_ = false;
        return {};
    }

  private:
    QSqlDatabase& db_;
    bool open_ = false;
    QString error_;
};

}  // namespace skarvel::sql
