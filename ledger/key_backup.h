#pragma once

// The key files a ledger knows on this station: whether each is still
// where the ledger says, with the SHA-256 it recorded, and a verified copy
// of all of them with a manifest, so that keys outlive the station's disk.

#include <QString>
#include <QStringList>

#include "core/records/board_ledger.h"
#include "ledger/sql_ledger.h"

namespace skarvel {

enum class KeyFileStatus {
    Present,    // on this station, with the recorded SHA-256
    Missing,    // should be on this station and is not
    Differs,    // on this station, with other bytes than were burned
    Elsewhere,  // on another station
    None,       // the ledger knows no key for the board
};

KeyFileStatus key_file_status(const BoardRecord& board, const QString& station);
QString key_status_text(KeyFileStatus status);

inline constexpr char KEY_MANIFEST_NAME[] = "MANIFEST.sha256";

struct KeyBackup {
    int copied = 0;         // key files in the backup, each read back
    QStringList missing;    // recorded on this station but not found, or differing
    QString manifest;       // its path
    QString problem;        // the backup failed: why
};

// Copies each key file the ledger records for `station` into `folder`
// (owner-only), writes MANIFEST.sha256 ("<sha256>  <file>  <original path>"
// per key) and reads every copy back. A file of the same name and other
// bytes already in `folder` is never replaced: the copy takes the key's
// short fingerprint before its name. `dry_run`: the same findings, with
// `copied` the files that would be copied, and nothing written.
KeyBackup backup_keys(SqlLedger& ledger, const QString& station, const QString& folder,
                      bool dry_run = false);

}  // namespace skarvel
