// Records into a SQL ledger: operations with the board each leaves, and the
// record log's marks.

#include <QSqlQuery>
#include <QVariant>

#include "ledger/sql_ledger.h"

#include "ledger/sql_ledger_write.h"
#include "ledger/sql_rows.h"

namespace skarvel {

using namespace sql;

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
                      "skarvel_version, tool_version, run_id, proof, coverage) VALUES (?, ?, ?, ?, "
                      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING");
    add << operation.id << ledger_mac(operation.mac) << operation.port << operation.station
        << operation.operation << ledger_time_text(operation.started)
        << ledger_time_text(operation.ended) << int(operation.success) << operation.message
        << operation.key_sha256.toLower() << operation.efuse_before << operation.efuse_after
        << operation.skarvel_version << operation.tool_version << operation.run_id
        << operation.proof << operation.coverage;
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
            "last_operation, last_success, last_message, last_station, mode, flash_bytes) VALUES "
            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (mac) DO UPDATE SET "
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
            "boards.burn_finished END, mode = CASE WHEN excluded.last_seen >= boards.last_seen "
            "THEN COALESCE(excluded.mode, boards.mode) ELSE boards.mode END, flash_bytes = "
            "COALESCE(excluded.flash_bytes, boards.flash_bytes), "
            "last_operation = CASE WHEN excluded.last_seen >= "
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
               << operation.station << nullable_text(board->mode, !board->mode.isEmpty())
               << optional_value(board->flash_bytes);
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
    if (unmade_) {
        return LogMark{log_id, 0, {}};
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

std::optional<bool> SqlLedger::has_operation(const QString& id, QString* error) {
    if (!open_problem_.isEmpty()) {
        *error = open_problem_;
        return std::nullopt;
    }
    if (unmade_) {
        return false;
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

}  // namespace skarvel
