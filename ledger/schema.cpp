#include "ledger/schema.h"

namespace skarvel::ledger_schema {

QStringList upgrade_from(int from) {
    if (from == 0) {
        return {
            QStringLiteral("CREATE TABLE IF NOT EXISTS skarvel_schema (version INTEGER NOT NULL)"),
            QStringLiteral(
                "CREATE TABLE IF NOT EXISTS boards ("
                " mac TEXT PRIMARY KEY,"
                " chip TEXT NOT NULL DEFAULT '',"
                " chip_description TEXT NOT NULL DEFAULT '',"
                " first_seen TEXT NOT NULL,"
                " last_seen TEXT NOT NULL,"
                " key_sha256 TEXT NOT NULL DEFAULT '',"
                " key_path TEXT NOT NULL DEFAULT '',"
                " key_station TEXT NOT NULL DEFAULT '',"
                " encryption_on INTEGER,"
                " protections TEXT,"
                " reflashes_left INTEGER,"
                " burn_finished INTEGER,"
                " last_operation TEXT NOT NULL DEFAULT '',"
                " last_success INTEGER NOT NULL DEFAULT 0,"
                " last_message TEXT NOT NULL DEFAULT '',"
                " last_station TEXT NOT NULL DEFAULT '',"
                " claimed_by TEXT NOT NULL DEFAULT '',"
                " claim_operation TEXT NOT NULL DEFAULT '',"
                " claimed_at TEXT NOT NULL DEFAULT '',"
                " claim_machine TEXT NOT NULL DEFAULT '',"
                " claim_pid BIGINT NOT NULL DEFAULT 0)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS boards_by_time ON boards (last_seen, mac)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS boards_by_key ON boards (key_sha256)"),
            QStringLiteral(
                "CREATE TABLE IF NOT EXISTS operations ("
                " id TEXT PRIMARY KEY,"
                " mac TEXT NOT NULL DEFAULT '',"
                " port TEXT NOT NULL DEFAULT '',"
                " station TEXT NOT NULL DEFAULT '',"
                " operation TEXT NOT NULL,"
                " started_at TEXT NOT NULL,"
                " ended_at TEXT NOT NULL,"
                " success INTEGER NOT NULL,"
                " message TEXT NOT NULL DEFAULT '',"
                " key_sha256 TEXT NOT NULL DEFAULT '',"
                " efuse_before TEXT NOT NULL DEFAULT '',"
                " efuse_after TEXT NOT NULL DEFAULT '',"
                " skarvel_version TEXT NOT NULL DEFAULT '',"
                " tool_version TEXT NOT NULL DEFAULT '')"),
            QStringLiteral(
                "CREATE INDEX IF NOT EXISTS operations_by_board ON operations (mac, started_at)"),
            QStringLiteral(
                "CREATE TABLE IF NOT EXISTS operation_images ("
                " operation_id TEXT NOT NULL REFERENCES operations (id),"
                " position INTEGER NOT NULL,"
                " address BIGINT NOT NULL,"
                " file_name TEXT NOT NULL,"
                " size BIGINT NOT NULL,"
                " sha256 TEXT NOT NULL,"
                " verified INTEGER NOT NULL,"
                " PRIMARY KEY (operation_id, position))"),
            QStringLiteral("INSERT INTO skarvel_schema (version) SELECT 1 WHERE NOT EXISTS "
                           "(SELECT 1 FROM skarvel_schema)"),
        };
    }
    if (from == 1) {
        // Writes proven by records of their own, and how far into each
        // station's record log the ledger holds every line.
        return {
            QStringLiteral("ALTER TABLE operations ADD COLUMN run_id TEXT NOT NULL DEFAULT ''"),
            QStringLiteral("ALTER TABLE operations ADD COLUMN proof TEXT NOT NULL DEFAULT ''"),
            QStringLiteral("CREATE TABLE IF NOT EXISTS record_log_marks (log_id TEXT PRIMARY KEY,"
                           " bytes BIGINT NOT NULL, tail TEXT NOT NULL DEFAULT '',"
                           " whole INTEGER NOT NULL DEFAULT 0)"),
        };
    }
    if (from == 2) {
        // Each board's mode, development or release, and the size of its
        // flash, which a board in Secure Download Mode no longer tells.
        return {QStringLiteral("ALTER TABLE boards ADD COLUMN mode TEXT"),
                QStringLiteral("ALTER TABLE boards ADD COLUMN flash_bytes BIGINT")};
    }
    if (from == 3) {
        // What each write's partition table leaves readable on the chip.
        return {QStringLiteral(
            "ALTER TABLE operations ADD COLUMN coverage TEXT NOT NULL DEFAULT ''")};
    }
    return {};
}

}  // namespace skarvel::ledger_schema
