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

// <home>/Documents/Skarvel/flash_encryption_key.bin, creating the folder on
// every call. Throws PermissionDenied or FileError if it cannot be created.
QString default_key_path();

// A key file path whose folder exists and accepts new files, or the default
// key path (with two log lines) when the wanted place cannot be written.
QString ensure_writable_key_path(const QString& path, const LogFn& log_fn = {});

// Probes a target's folder by creating and deleting a small file in it.
bool _can_write(const QString& target);

// Writes a new key at the resolved path and returns that path. An existing
// key there is first kept beside it (see backup_name_for). Throws
// PermissionDenied (after its log lines) or FileError.
QString generate_key_file(const QString& output_path, const LogFn& log_fn = {});

// The name under which a key about to be replaced is kept: the file name
// with ".replaced-YYYYMMDD-HHMMSS" before its suffix, and "-2", "-3", ...
// added when that name is taken.
QString backup_name_for(const QString& key_path, const QDateTime& when);

// Lower-case hexadecimal SHA-256 of the key bytes.
QString key_fingerprint(const QByteArray& key);

}  // namespace skarvel
