#include "ledger/sql_rows.h"

namespace skarvel::sql {

BoardRecord board_from(const QSqlQuery& query) {
    BoardRecord board;
    int i = 0;
    board.mac = query.value(i++).toString();
    board.chip = query.value(i++).toString();
    board.chip_description = query.value(i++).toString();
    board.first_seen = ledger_time(query.value(i++).toString());
    board.last_seen = ledger_time(query.value(i++).toString());
    board.key_sha256 = query.value(i++).toString();
    board.key_path = query.value(i++).toString();
    board.key_station = query.value(i++).toString();
    if (const QVariant on = query.value(i++); !on.isNull()) {
        board.encryption_on = on.toInt() != 0;
    }
    board.protections = query.value(i++).toString();
    if (const QVariant left = query.value(i++); !left.isNull()) {
        board.reflashes_left = left.toInt();
    }
    if (const QVariant finished = query.value(i++); !finished.isNull()) {
        board.burn_finished = finished.toInt() != 0;
    }
    board.last_operation = query.value(i++).toString();
    board.last_success = query.value(i++).toInt() != 0;
    board.last_message = query.value(i++).toString();
    board.last_station = query.value(i++).toString();
    board.claimed_by = query.value(i++).toString();
    board.claimed_at = ledger_time(query.value(i++).toString());
    board.mode = query.value(i++).toString();
    if (const QVariant bytes = query.value(i++); !bytes.isNull()) {
        board.flash_bytes = bytes.toLongLong();
    }
    return board;
}

OperationRecord operation_from(const QSqlQuery& q) {
    OperationRecord operation;
    int i = 0;
    operation.id = q.value(i++).toString();
    operation.mac = q.value(i++).toString();
    operation.port = q.value(i++).toString();
    operation.station = q.value(i++).toString();
    operation.operation = q.value(i++).toString();
    operation.started = ledger_time(q.value(i++).toString());
    operation.ended = ledger_time(q.value(i++).toString());
    operation.success = q.value(i++).toInt() != 0;
    operation.message = q.value(i++).toString();
    operation.key_sha256 = q.value(i++).toString();
    operation.efuse_before = q.value(i++).toString();
    operation.efuse_after = q.value(i++).toString();
    operation.skarvel_version = q.value(i++).toString();
    operation.tool_version = q.value(i++).toString();
    operation.run_id = q.value(i++).toString();
    operation.proof = q.value(i++).toString();
    operation.coverage = q.value(i++).toString();
    return operation;
}

ImageRecord image_from(const QSqlQuery& q, QString* operation_id) {
    *operation_id = q.value(0).toString();
    // The address is read as 64 bits before narrowing, since one such as 0x80000000 (2147483648)
    // exceeds a signed int.
    return ImageRecord{quint32(q.value(1).toLongLong()), q.value(2).toString(),
                       q.value(3).toLongLong(), q.value(4).toString(), q.value(5).toInt() != 0};
}

}  // namespace skarvel::sql
