#pragma once

// The flash-encryption key file: 32 random bytes, the one secret of the
// whole flow. Its default place, the rule that turns whatever path the user
// typed into a file that can really be written, and the making of a new key.
// Key bytes are never logged: the SHA-256 is the only fingerprint shown.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "core/log_sink.h"

namespace skarvel {

inline constexpr int KEY_SIZE = 32;
inline constexpr char DEFAULT_KEY_NAME[] = "flash_encryption_key.bin";
inline constexpr char WRITE_PROBE_NAME[] = ".skarvel_write_probe";

// flash_encryption_key.bin in the Skarvel folder of the user's documents
// folder (QStandardPaths), or of <home>/Documents while that folder holds
// key files; creating the folder on every call. Throws PermissionDenied or
// FileError if it cannot be created.
QString default_key_path();

// The same path, without creating anything.
QString default_key_location();

// The file a typed key path means, without creating or probing anything:
// blanks and trailing separators are trimmed, and what is then empty means
// the default key path (never the filesystem root); "~" is the home folder;
// an existing folder, or a path typed with a trailing separator, means that
// folder's flash_encryption_key.bin, and so does a name without a ".bin" or
// ".key" suffix (each logged); a relative path is made absolute.
QString resolve_key_path(const QString& path, const LogFn& log_fn = {});

// For filling the window's key field: the resolved path, and never another
// one (a key file that cannot be written anew may still be the key the
// user burns); the default key path (its folder made) when none is given.
// A path where no key exists and none could be made gets a warning.
QString key_field_path(const QString& path, const LogFn& log_fn = {});

// Why a new key may not be written at `path` (resolved): a symbolic link (a
// write would land wherever it points), or an existing key file that is
// read-only by its mode bits (also for root). Empty when it may. (A folder
// that refuses the file is found when it is written.)
QString key_target_problem(const QString& path);

// Why `path` is not a usable key for the chip: it is missing or not a
// regular file, cannot be read, is not exactly 32 bytes, is all 0x00 or all
// 0xFF (burned, such a key block looks empty or is no secret), or (every chip
// but the classic ESP32) its two halves are equal, which AES-XTS refuses.
// Empty when it is usable.
QString key_file_problem(const QString& path, const QString& chip);

// Probes a target's folder by creating and deleting a small file in it.
bool _can_write(const QString& target);

// Writes a new key at the resolved path, and nowhere else, and returns that
// path. An existing key there is first kept beside it (see backup_name_for).
// Throws PermissionDenied (after its log lines) or FileError, also when
// key_target_problem refuses the path.
// `chip`, when given, names what the key is for in the log.
QString generate_key_file(const QString& output_path, const LogFn& log_fn = {},
                          const QString& chip = {});

// Copies a key file to `target` (a backup on a stick, a vault's folder):
// owner-only, written whole or not at all, and read back to be sure it is
// the same key. A different file already at `target` is first kept as a
// dated copy, which is returned (empty when there was none). Throws
// FileError or PermissionDenied; a symbolic link at `target` is refused.
QString copy_key_file(const QString& source, const QString& target);

// What a 32-byte key file is for on `chip` (empty: on any chip), in words.
QString key_use_text(const QString& chip);

// The name under which a key about to be replaced is kept: the file name
// with ".replaced-YYYYMMDD-HHMMSS" before its suffix, and "-2", "-3", ...
// added when that name is taken.
QString backup_name_for(const QString& key_path, const QDateTime& when);

// The first of "<name>-2.bin", "<name>-3.bin", ... beside `key_path` that
// names no file: where a new key goes when the one at `key_path` must stay.
QString unused_key_name(const QString& key_path);

// Lower-case hexadecimal SHA-256 of the key bytes.
QString key_fingerprint(const QByteArray& key);

// The SHA-256 of a key file's bytes; empty when it cannot be read.
QString key_file_fingerprint(const QString& path);

}  // namespace skarvel
