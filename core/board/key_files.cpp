#include "core/board/key_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>

#include "core/chip_profiles.h"
#include "core/errors.h"

namespace skarvel {

namespace {

constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool is_permission_error(const QString& error) {
    return error.contains(QLatin1String("Permission denied"), Qt::CaseInsensitive) ||
           error.contains(QLatin1String("Access is denied"), Qt::CaseInsensitive) ||
           error.contains(QLatin1String("Read-only file system"), Qt::CaseInsensitive);
}

[[noreturn]] void fail(const QString& what, const QString& path, const QString& error) {
    const QString description = QStringLiteral("%1: %2 (%3)").arg(what, path, error);
    if (is_permission_error(error)) {
        throw PermissionDenied(description);
    }
    throw FileError(description);
}

// Creates a folder with its missing parents, each level it makes readable by
// its owner only, as the keys in it are; an existing folder is fine (and
// another process making it at the same moment too).
bool make_folder(const QString& folder) {
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (QFileInfo(path).isDir()) {
        return true;
    }
    const QString parent = QFileInfo(path).absolutePath();
    if (parent == path || !make_folder(parent)) {
        return false;
    }
    if (QDir().mkdir(path)) {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
    }
    return QFileInfo(path).isDir();
}

// Why a folder could not be made: the platform's text for the deepest
// existing ancestor that refuses, or a generic one.
QString folder_error(const QString& folder) {
    QFileInfo probe(folder);
    while (!probe.exists() && probe.absoluteFilePath() != probe.absolutePath()) {
        probe = QFileInfo(probe.absolutePath());
    }
    if (probe.exists() && !probe.isDir()) {
        return QStringLiteral("Not a directory");
    }
    if (probe.exists() && !probe.isWritable()) {
        return QStringLiteral("Permission denied");
    }
    return QStringLiteral("cannot create the folder");
}

QString default_key_folder() {
    // Where keys were always kept, for as long as it holds any: a key is
    // never left behind by a change of the default.
    const QString kept = QDir(QDir::homePath()).filePath(QStringLiteral("Documents/Skarvel"));
    if (!QDir(kept).entryList({QStringLiteral("*.bin")}, QDir::Files).isEmpty()) {
        return kept;
    }
    // The user's documents folder, wherever the desktop puts it (and in
    // whatever language it is named).
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) {
        documents = QDir(QDir::homePath()).filePath(QStringLiteral("Documents"));
    }
    return QDir(documents).filePath(QStringLiteral("Skarvel"));
}

// No write bit at all: what `chmod a-w` leaves. Asked of the mode bits, not
// of access(), which says yes to root whatever the mode.
bool is_read_only_by_mode(const QFileInfo& info) {
    return (info.permissions() & (QFileDevice::WriteOwner | QFileDevice::WriteGroup |
                                  QFileDevice::WriteOther)) == 0;
}

bool has_key_suffix(const QString& name) {
    const QString lower = name.toLower();
    return (lower.endsWith(QLatin1String(".bin")) || lower.endsWith(QLatin1String(".key"))) &&
           lower.size() > 4;
}

QString join(const QString& folder, const QString& name) {
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QDir::separator())) {
        return folder + name;
    }
    return folder + QDir::separator() + name;
}

QString expand_home(const QString& path) {
    if (path == QLatin1String("~")) {
        return QDir::homePath();
    }
    if (path.startsWith(QLatin1String("~/")) || path.startsWith(QLatin1String("~\\"))) {
        return QDir::homePath() + path.mid(1);
    }
    return path;
}

// Keeps an existing key beside itself before it is replaced.
QString back_up_existing_key(const QString& path) {
    const QString backup = backup_name_for(path, QDateTime::currentDateTime());
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Cannot read the existing key"), path, source.errorString());
    }
    const QByteArray old_key = source.readAll();
    source.close();
    QFile copy(backup);
    // Created with owner-only permissions, never over an existing file.
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly, OWNER_ONLY)) {
        fail(QStringLiteral("Cannot keep the existing key"), backup, copy.errorString());
    }
    if (copy.write(old_key) != old_key.size() || !copy.flush()) {
        const QString error = copy.errorString();
        copy.close();
        QFile::remove(backup);
        fail(QStringLiteral("Cannot keep the existing key"), backup, error);
    }
    copy.close();
    return backup;
}

void write_key(const QString& path, const QByteArray& key) {
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("Cannot write the key file"), path, file.errorString());
    }
    // Owner-only before the first byte is written; the file appears at its
    // final name only when complete.
    file.setPermissions(OWNER_ONLY);
    if (file.write(key) != key.size() || !file.commit()) {
        fail(QStringLiteral("Cannot write the key file"), path, file.errorString());
    }
}

}  // namespace

QString default_key_location() {
    return QDir::toNativeSeparators(
        join(default_key_folder(), QString::fromLatin1(DEFAULT_KEY_NAME)));
}

QString default_key_path() {
    const QString folder = default_key_folder();
    if (!make_folder(folder)) {
        fail(QStringLiteral("Cannot create the key folder"), folder, folder_error(folder));
    }
    return QDir::toNativeSeparators(join(folder, QString::fromLatin1(DEFAULT_KEY_NAME)));
}

bool _can_write(const QString& target) {
    const QString folder = QFileInfo(target).absolutePath();
    if (!make_folder(folder)) {
        return false;
    }
    const QString probe = QDir(folder).filePath(QString::fromLatin1(WRITE_PROBE_NAME));
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const bool written = file.write("ok", 2) == 2 && file.flush();
    file.close();
    const bool removed = file.remove() || !QFileInfo::exists(probe);
    return written && removed;
}

QString resolve_key_path(const QString& path, const LogFn& log_fn) {
    const QString typed = path.trimmed();
    QString preferred = typed;
    while (preferred.endsWith(QLatin1Char('/')) || preferred.endsWith(QLatin1Char('\\'))) {
        preferred.chop(1);
    }
    if (preferred.isEmpty()) {
        // Also "/" or "\\": the root folder is never where a key goes.
        return default_key_location();
    }
    preferred = expand_home(preferred);
    const QString file_name = QString::fromLatin1(DEFAULT_KEY_NAME);

    const bool typed_as_folder =
        typed.endsWith(QLatin1Char('/')) || typed.endsWith(QLatin1Char('\\'));
    if (QFileInfo(QDir::current(), preferred).isDir() || typed_as_folder) {
        preferred = join(preferred, file_name);
        log_line(log_fn, QStringLiteral("Key path is a folder \u2014 writing file: %1")
                             .arg(QDir::toNativeSeparators(preferred)));
    } else if (!has_key_suffix(QFileInfo(preferred).fileName())) {
        preferred = join(preferred, file_name);
        log_line(log_fn, QStringLiteral("No .bin extension \u2014 treating as folder: %1")
                             .arg(QDir::toNativeSeparators(preferred)));
    }
    if (QDir::isRelativePath(preferred)) {
        preferred = QDir::current().absoluteFilePath(preferred);
    }
    return QDir::toNativeSeparators(preferred);
}

QString key_field_path(const QString& path, const LogFn& log_fn) {
    if (path.trimmed().isEmpty()) {
        return default_key_path();
    }
    const QString preferred = resolve_key_path(path, log_fn);
    if (!QFileInfo::exists(preferred) && !_can_write(preferred)) {
        log_line(log_fn, QStringLiteral("WARNING: No key file can be made at: %1").arg(preferred));
        log_line(log_fn, QStringLiteral("  Its folder does not take new files. Choose another "
                                        "path before generating a key."));
    }
    return preferred;
}

QString unused_key_name(const QString& key_path) {
    const QFileInfo info(key_path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 2;; ++n) {
        const QString candidate =
            info.dir().filePath(QStringLiteral("%1-%2%3").arg(info.completeBaseName()).arg(n).arg(suffix));
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) {
            return QDir::toNativeSeparators(candidate);
        }
    }
}

QString key_target_problem(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink()) {
        return QStringLiteral("%1 is a symbolic link: a key is never written through one "
                              "(the write would land on %2)")
            .arg(path, info.symLinkTarget());
    }
    if (info.exists() && !info.isFile()) {
        return QStringLiteral("%1 is not a regular file").arg(path);
    }
    if (info.exists() && (!info.isWritable() || is_read_only_by_mode(info))) {
        return QStringLiteral("%1 is read-only: a key file made read-only is one its owner "
                              "meant to keep")
            .arg(path);
    }
    return {};
}

QString key_file_problem(const QString& path, const QString& chip) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) {
        return QStringLiteral("Key not found: %1").arg(path);
    }
    if (!info.isFile()) {
        return QStringLiteral("The key %1 is not a regular file").arg(path);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("The key %1 cannot be read (%2)").arg(path, file.errorString());
    }
    const QByteArray key = file.read(KEY_SIZE + 1);
    if (key.size() != KEY_SIZE) {
        return QStringLiteral("The key %1 is %2 bytes long, not %3")
            .arg(path)
            .arg(info.size())
            .arg(KEY_SIZE);
    }
    if (key.count('\0') == KEY_SIZE || key.count('\xff') == KEY_SIZE) {
        return QStringLiteral("The key %1 is all 0x%2 bytes: not a key")
            .arg(path, key.at(0) == 0 ? QStringLiteral("00") : QStringLiteral("ff"));
    }
    const bool xts = chip.isEmpty() || chip.toLower() != QLatin1String("esp32");
    if (xts && key.left(KEY_SIZE / 2) == key.mid(KEY_SIZE / 2)) {
        return QStringLiteral("The key %1 has two equal halves, which AES-XTS refuses").arg(path);
    }
    return {};
}

QString backup_name_for(const QString& key_path, const QDateTime& when) {
    const QFileInfo info(key_path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString suffix = dot > 0 ? name.mid(dot) : QString();
    const QString stamp = when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QDir folder = info.dir();
    for (int n = 1;; ++n) {
        const QString candidate =
            QStringLiteral("%1.replaced-%2%3%4")
                .arg(stem, stamp, n == 1 ? QString() : QStringLiteral("-%1").arg(n), suffix);
        const QString full = QDir::toNativeSeparators(folder.filePath(candidate));
        if (!QFileInfo::exists(full)) {
            return full;
        }
    }
}

QString key_fingerprint(const QByteArray& key) {
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
}

QString key_file_fingerprint(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return key_fingerprint(file.readAll());
}

namespace {

// 32 random bytes that key_file_problem accepts (all-equal bytes or equal
// halves, refused there, are beyond unlikely; drawing again costs nothing).
QByteArray new_key() {
    QByteArray key(KEY_SIZE, Qt::Uninitialized);
    for (;;) {
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()),
                                              KEY_SIZE / sizeof(quint32));
        const bool same_halves = key.left(KEY_SIZE / 2) == key.mid(KEY_SIZE / 2);
        if (!same_halves && key.count(key.at(0)) != KEY_SIZE) {
            return key;
        }
    }
}

}  // namespace

QString key_use_text(const QString& chip) {
    if (chip.isEmpty()) {
        return QStringLiteral("256 bits: AES-256 on the classic ESP32, AES-128-XTS on the other "
                              "chips");
    }
    const ChipProfile& profile = chip_profile(chip);
    if (!profile.key_purpose) {
        return QStringLiteral("256 bits, for AES-256 flash encryption on the %1").arg(profile.label);
    }
    // One 256-bit key block holds the two 128-bit halves that AES-128-XTS
    // takes. The C2 marks its key by a key length, not a purpose.
    if (chip.compare(QLatin1String("esp32c2"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("256 bits, for AES-128-XTS on the %1").arg(profile.label);
    }
    return QStringLiteral("256 bits, for AES-128-XTS (key purpose %1) on the %2")
        .arg(*profile.key_purpose, profile.label);
}

QString copy_key_file(const QString& source, const QString& target) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Cannot read the key file"), source, in.errorString());
    }
    const QByteArray key = in.read(KEY_SIZE + 1);
    in.close();
    if (key.size() != KEY_SIZE) {
        throw FileError(QStringLiteral("%1 is not a key file (%2 bytes, not %3)")
                            .arg(source)
                            .arg(key.size())
                            .arg(KEY_SIZE));
    }
    if (QFileInfo(target).canonicalFilePath() == QFileInfo(source).canonicalFilePath() &&
        QFileInfo::exists(target)) {
        throw FileError(QStringLiteral("%1 is the key file itself").arg(target));
    }
    if (const QString problem = key_target_problem(target); !problem.isEmpty()) {
        throw FileError(problem);
    }
    QString backup;
    if (QFileInfo::exists(target)) {
        QFile existing(target);
        if (existing.open(QIODevice::ReadOnly) && existing.read(KEY_SIZE + 1) == key) {
            return {};  // already this key
        }
        backup = back_up_existing_key(target);
    }
    write_key(target, key);
    QFile check(target);
    if (!check.open(QIODevice::ReadOnly) || check.read(KEY_SIZE + 1) != key) {
        throw FileError(QStringLiteral("The copy at %1 does not read back as the key").arg(target));
    }
    return backup;
}

QString generate_key_file(const QString& output_path, const LogFn& log_fn, const QString& chip) {
    const QString path = resolve_key_path(output_path, log_fn);
    const QByteArray key = new_key();
    try {
        if (const QString problem = key_target_problem(path); !problem.isEmpty()) {
            if (QFileInfo(path).isSymLink()) {
                throw FileError(problem);
            }
            fail(QStringLiteral("Cannot write the key file"), path,
                 QStringLiteral("Permission denied"));
        }
        const QString folder = QFileInfo(path).absolutePath();
        if (!make_folder(folder)) {
            fail(QStringLiteral("Cannot create the key folder"), folder, folder_error(folder));
        }
        QString backup;
        if (QFileInfo::exists(path)) {
            backup = back_up_existing_key(path);
        }
        write_key(path, key);
        if (!backup.isEmpty()) {
            log_line(log_fn, QStringLiteral("Previous key kept as: %1").arg(backup));
        }
    } catch (const PermissionDenied&) {
        if (log_fn) {
            const QString suggested = default_key_location();
            log_fn(QStringLiteral("ERROR: Permission denied writing key to: %1").arg(path));
#ifdef Q_OS_WIN
            log_fn(QStringLiteral("  Pick a writable folder (e.g. Documents), not Program Files."));
#else
            log_fn(QStringLiteral("  Pick a folder you can write to (e.g. your Documents "
                                  "folder)."));
#endif
            log_fn(QStringLiteral("  Suggested path: %1").arg(suggested));
        }
        throw;
    }
    log_line(log_fn, QStringLiteral("Key file: %1").arg(path));
    log_line(log_fn, QStringLiteral("Key size: %1 bytes (%2)").arg(key.size()).arg(key_use_text(chip)));
    log_line(log_fn, QStringLiteral("SHA-256: %1").arg(key_fingerprint(key)));
    log_line(log_fn, QStringLiteral("WARNING: Backup this key immediately!"));
    log_line(log_fn, QStringLiteral("Without this key, firmware updates are impossible!"));
    return path;
}

}  // namespace skarvel
