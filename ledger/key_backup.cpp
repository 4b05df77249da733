#include "ledger/key_backup.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSaveFile>

#include "core/errors.h"
#include "core/board/key_files.h"

namespace skarvel {

KeyFileStatus key_file_status(const BoardRecord& board, const QString& station) {
    if (board.key_sha256.isEmpty() || board.key_path.isEmpty()) {
        return KeyFileStatus::None;
    }
    // Tested before the disk is touched: a path recorded by another station says nothing about
    // files on this one.
    if (board.key_station != station) {
        return KeyFileStatus::Elsewhere;
    }
    if (!QFileInfo(board.key_path).isFile()) {
        return KeyFileStatus::Missing;
    }
    return key_file_fingerprint(board.key_path) == board.key_sha256 ? KeyFileStatus::Present
                                                                   : KeyFileStatus::Differs;
}

QString key_status_text(KeyFileStatus status) {
    switch (status) {
        case KeyFileStatus::Present:
            return QStringLiteral("key file present");
        case KeyFileStatus::Missing:
            return QStringLiteral("KEY FILE MISSING");
        case KeyFileStatus::Differs:
            return QStringLiteral("KEY FILE DIFFERS");
        case KeyFileStatus::Elsewhere:
            return QStringLiteral("key on another station");
        // Leaves the switch for the text at the end, which also serves as the return for a value
        // outside the enumeration.
        case KeyFileStatus::None:
            break;
    }
    return QStringLiteral("no key recorded");
}

KeyBackup backup_keys(SqlLedger& ledger, const QString& station, const QString& folder,
                      bool dry_run) {
    KeyBackup backup;
    // Each (path, recorded SHA-256) once: one path may be recorded with two
    // keys (a file replaced after some boards were burned with it).
    QMap<std::pair<QString, QString>, bool> keys;
    const QString error = ledger.for_each_board([&](const BoardRecord& board) {
        if (board.key_station == station && !board.key_path.isEmpty() &&
            !board.key_sha256.isEmpty()) {
            keys.insert({board.key_path, board.key_sha256}, true);
        }
        return true;
    });
    if (!error.isEmpty()) {
        backup.problem = error;
        return backup;
    }
    if (!dry_run && !QDir().mkpath(folder)) {
        backup.problem = QStringLiteral("the folder %1 cannot be made").arg(folder);
        return backup;
    }
    if (!dry_run) {
        // Applies to a folder that already existed as well, not just to one made here.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QDir target(folder);
    QStringList manifest;
    QStringList seen;  // SHA-256s copied already
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        const QString& path = it.key().first;
        const QString& sha = it.key().second;
        // Comes before the duplicate test, so a second path to a key already copied is still
        // reported when its file is missing or changed.
        if (key_file_fingerprint(path) != sha) {
            backup.missing << QStringLiteral("%1 (%2)").arg(
                path, QFileInfo(path).isFile() ? QStringLiteral("other bytes than were burned")
                                               : QStringLiteral("not found"));
            continue;
        }
        if (seen.contains(sha)) {
            continue;
        }
        // A dry run counts the keys it would copy without looking into the target folder.
        if (dry_run) {
            seen << sha;
            ++backup.copied;
            continue;
        }
        QString name = QFileInfo(path).fileName();
        // Two different keys may share a file name. If key.bin is already there with other
        // contents, this one is stored under the first 16 characters of its SHA-256, a dash and
        // key.bin, and the existing file stays as it is.
        if (QFileInfo::exists(target.filePath(name)) &&
            key_file_fingerprint(target.filePath(name)) != sha) {
            name = sha.left(16) + QLatin1Char('-') + name;
        }
        try {
            // A copy left by an earlier run is not written again, yet it is still counted and
            // listed in the manifest.
            if (key_file_fingerprint(target.filePath(name)) != sha) {
                copy_key_file(path, target.filePath(name));
            }
        } catch (const EngineError& e) {
            backup.problem = QStringLiteral("%1 could not be copied: %2").arg(path, e.description());
            return backup;
        }
        // Only a copy that reads back with the recorded fingerprint gets into the manifest.
        if (key_file_fingerprint(target.filePath(name)) != sha) {
            backup.problem = QStringLiteral("the copy of %1 does not read back the same").arg(path);
            return backup;
        }
        seen << sha;
        manifest << QStringLiteral("%1  %2  %3").arg(sha, name, path);
        ++backup.copied;
    }
    // Set for a dry run too, to tell where the manifest would go. The error returns above leave it
    // empty.
    backup.manifest = target.filePath(QLatin1String(KEY_MANIFEST_NAME));
    if (dry_run) {
        return backup;
    }
    // QSaveFile puts the new manifest in place only on commit, so a failed write keeps the
    // previous one.
    QSaveFile file(backup.manifest);
    if (!file.open(QIODevice::WriteOnly)) {
        backup.problem = QStringLiteral("%1: %2").arg(backup.manifest, file.errorString());
        return backup;
    }
    file.write((manifest.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    if (!file.commit()) {
        backup.problem = QStringLiteral("%1: %2").arg(backup.manifest, file.errorString());
    }
    return backup;
}

}  // namespace skarvel
