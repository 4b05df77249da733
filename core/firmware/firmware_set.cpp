#include "core/firmware/firmware_set.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/errors.h"

namespace skarvel {

namespace {

bool is_file(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isFile();
}

#ifdef Q_OS_WIN
constexpr bool FOLD_CASE = true;
#else
constexpr bool FOLD_CASE = false;
#endif

using NativeName = std::filesystem::path::string_type;

// Compares two names by character code (after lower-casing where the
// platform ignores letter case in file names).
bool name_less(const NativeName& a, const NativeName& b) {
    if constexpr (FOLD_CASE) {
        const QString x = QString::fromStdWString(std::wstring(a.begin(), a.end())).toLower();
        const QString y = QString::fromStdWString(std::wstring(b.begin(), b.end())).toLower();
        return QString::compare(x, y, Qt::CaseSensitive) < 0;
    }
    return a < b;
}

bool is_boot_app0(const NativeName& name) {
    static const NativeName wanted = std::filesystem::path("boot_app0.bin").native();
    if constexpr (FOLD_CASE) {
        return !name_less(name, wanted) && !name_less(wanted, name);
    }
    return name == wanted;
}

// The last component of an entry's path, without building a path object
// for it (the search meets every file of the package folder).
NativeName last_component(const NativeName& full) {
    const auto slash = full.find_last_of(std::filesystem::path::preferred_separator == '/'
                                             ? NativeName(1, '/')
                                             : NativeName{'/', '\\'});
    return slash == NativeName::npos ? full : full.substr(slash + 1);
}

// Depth-first search visiting each folder's entries in ascending name order.
// Paths ordered folder by folder meet in exactly this order, so the first
// match is the smallest path and the rest of the tree need not be read.
std::optional<std::filesystem::path> first_boot_app0(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        return std::nullopt;  // a folder that cannot be listed adds nothing
    }
    struct Entry {
        NativeName name;
        bool dir;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // Links to folders are not followed (a loop would never end), as
        // in the usual recursive search.
        const bool dir = entry.is_directory(type_ec) && !entry.is_symlink(type_ec);
        entries.push_back({last_component(entry.path().native()), dir});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return name_less(a.name, b.name); });
    for (const Entry& entry : entries) {
        if (is_boot_app0(entry.name)) {
            return folder / entry.name;
        }
        if (entry.dir) {
            if (auto found = first_boot_app0(folder / entry.name)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

int FirmwareSet::count() const {
    return int(!bootloader.isEmpty()) + int(!partition.isEmpty()) + int(!boot_app0.isEmpty()) +
           int(!app.isEmpty());
}

std::optional<QString> encrypted_copy_name(const QString& path) {
    if (!path.endsWith(QLatin1String(".bin"))) {
        return std::nullopt;
    }
    return path.left(path.size() - 4) + QStringLiteral(".enc.bin");
}

std::optional<QString> board_copy_name(const QString& path, const QString& subfolder) {
    if (path.endsWith(QLatin1String(".enc.bin"))) {
        return path;
    }
    const auto copy = encrypted_copy_name(path);
    if (!copy || subfolder.isEmpty()) {
        return copy;
    }
    const QFileInfo info(*copy);
    return QDir(info.path()).filePath(subfolder + QLatin1Char('/') + info.fileName());
}

QString copy_source(const QString& copy_path) {
    if (!copy_path.endsWith(QLatin1String(".enc.bin"))) {
        return {};
    }
    static const QRegularExpression board_folder(QStringLiteral("^[0-9A-Fa-f]{12}$"));
    const QFileInfo plain(copy_path.chopped(8) + QStringLiteral(".bin"));
    const QFileInfo folder(plain.absolutePath());
    const QString above = folder.absolutePath() + QLatin1Char('/') + plain.fileName();
    if (plain.isFile()) {
        return plain.filePath();
    }
    if (board_folder.match(folder.fileName()).hasMatch() && QFileInfo(above).isFile()) {
        return above;
    }
    return {};
}

std::optional<QList<PartitionEntry>> table_at_hand(const QString& partition_path,
                                                   QString* problem) {
    const QString path = partition_path.endsWith(QLatin1String(".enc.bin"))
                             ? copy_source(partition_path)
                             : partition_path;
    if (path.isEmpty()) {
        *problem = partition_path.isEmpty()
                       ? QStringLiteral("no partition table was given")
                       : QStringLiteral("%1 is an encrypted copy with no plaintext table beside "
                                        "it")
                             .arg(partition_path);
        return std::nullopt;
    }
    QString unreadable;
    auto table = read_partition_table(path, &unreadable);
    if (!table) {
        *problem = QStringLiteral("%1 %2").arg(path, unreadable);
    }
    return table;
}

ImagePlaces image_places_for(const QString& partition_path, bool boot_app0, bool app) {
    QString problem;
    const auto table = table_at_hand(partition_path, &problem);
    return image_places(table ? &*table : nullptr, boot_app0, app);
}

bool partition_has_otadata(const QString& partition_path) {
    return otadata_offset(partition_path).has_value();
}

std::optional<quint32> otadata_offset(const QString& partition_path) {
    if (!is_file(partition_path)) {
        return std::nullopt;
    }
    QFile file(partition_path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString description = QStringLiteral("Cannot read the partition table: %1 (%2)")
                                        .arg(partition_path, file.errorString());
        if (file.error() == QFileDevice::OpenError &&
            file.errorString().contains(QLatin1String("denied"), Qt::CaseInsensitive)) {
            throw PermissionDenied(description);
        }
        throw FileError(description);
    }
    // Where the images' places find it too (image_places.h).
    QString problem;
    const auto table = parse_partition_table(file.read(0x1000), &problem);
    const PartitionEntry* otadata = table ? otadata_partition(*table) : nullptr;
    return otadata != nullptr ? std::optional<quint32>(otadata->offset) : std::nullopt;
}

QString arduino_package_dir() {
    const QString local_app_data = qEnvironmentVariable("LOCALAPPDATA");
    QString data_dir;
    if (!local_app_data.isEmpty()) {
        data_dir = QDir(local_app_data).filePath(QStringLiteral("Arduino15"));
    } else {
        // Only Windows sets LOCALAPPDATA; elsewhere the IDE keeps its
        // packages in its own data folder.
#ifdef Q_OS_MACOS
        data_dir = QDir::home().filePath(QStringLiteral("Library/Arduino15"));
#else
        data_dir = QDir::home().filePath(QStringLiteral(".arduino15"));
#endif
    }
    return QDir(data_dir).filePath(QStringLiteral("packages/esp32"));
}

QString find_boot_app0(const QString& search_dir) {
    if (!search_dir.isEmpty()) {
        const QString folder = QFileInfo(search_dir).canonicalFilePath();
        if (!folder.isEmpty()) {
            const QString candidate = QDir(folder).filePath(QStringLiteral("boot_app0.bin"));
            if (QFileInfo(candidate).isFile()) {
                return QDir::toNativeSeparators(candidate);
            }
        }
    }
    const QString package = arduino_package_dir();
    if (!QFileInfo(package).isDir()) {
        return {};
    }
    const auto found = first_boot_app0(std::filesystem::path(package.toStdWString()));
    return found ? QDir::toNativeSeparators(QString::fromStdWString(found->wstring())) : QString();
}

ImageRole image_role(const QString& file_name) {
    const QString lower = file_name.toLower();
    // Encrypted copies made by offline encryption are never images of the
    // set: without this, a copy such as boot_app0.enc.bin would be taken as
    // the application when the application is not *.ino.bin.
    if (!lower.endsWith(QLatin1String(".bin")) || lower.contains(QLatin1String("merged")) ||
        lower.endsWith(QLatin1String(".enc.bin"))) {
        return ImageRole::None;
    }
    if (lower == QLatin1String("boot_app0.bin")) {
        return ImageRole::BootApp0;
    }
    if (lower.endsWith(QLatin1String(".bootloader.bin"))) {
        return ImageRole::Bootloader;
    }
    if (lower.endsWith(QLatin1String(".partitions.bin")) ||
        lower.endsWith(QLatin1String(".partition.bin"))) {
        return ImageRole::Partition;
    }
    if (lower.endsWith(QLatin1String(".ino.bin"))) {
        return ImageRole::App;
    }
    if (!lower.contains(QLatin1String("bootloader")) && !lower.contains(QLatin1String("partition"))) {
        return ImageRole::AnyApp;
    }
    return ImageRole::None;
}

void place_image(FirmwareSet* set, ImageRole role, const QString& path) {
    switch (role) {
        case ImageRole::Bootloader:
            set->bootloader = path;
            break;
        case ImageRole::Partition:
            set->partition = path;
            break;
        case ImageRole::BootApp0:
            set->boot_app0 = path;
            break;
        case ImageRole::App:
            set->app = path;
            break;
        case ImageRole::AnyApp:
            if (set->app.isEmpty()) {
                set->app = path;
            }
            break;
        case ImageRole::None:
            break;
    }
}

FirmwareSet firmware_from_files(const QStringList& paths) {
    FirmwareSet set;
    // Any other .bin is the application only when no *.ino.bin was given,
    // whatever the order the files came in.
    for (const bool any_app : {false, true}) {
        for (const QString& path : paths) {
            const ImageRole role = image_role(QFileInfo(path).fileName());
            if ((role == ImageRole::AnyApp) == any_app) {
                place_image(&set, role, QDir::toNativeSeparators(path));
            }
        }
    }
    return set;
}

FirmwareSet scan_arduino_bins(const QString& search_dir, const LogFn& log_fn) {
    FirmwareSet set;
    QString folder = QFileInfo(search_dir).canonicalFilePath();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        return set;
    }
    folder = QDir::toNativeSeparators(folder);
    QDir dir(folder);
    dir.setNameFilters({QStringLiteral("*.bin")});
    // Matching follows the platform's letter-case rule for file names.
    dir.setFilter(FOLD_CASE ? QDir::Files : QDir::Files | QDir::CaseSensitive);
    dir.setSorting(QDir::Unsorted);
    for (const QString& name : dir.entryList()) {
        place_image(&set, image_role(name), QDir::toNativeSeparators(dir.filePath(name)));
    }
    const bool needs_ota = !set.partition.isEmpty() && partition_has_otadata(set.partition);
    if (set.boot_app0.isEmpty() && needs_ota) {
        set.boot_app0 = find_boot_app0(folder);
    }
    if (log_fn) {
        log_fn(
            QStringLiteral("Arduino scan in %1: found %2/4 binaries").arg(folder).arg(set.count()));
        const std::pair<const char*, const QString*> fields[] = {{"bootloader", &set.bootloader},
                                                                 {"partition", &set.partition},
                                                                 {"boot_app0", &set.boot_app0},
                                                                 {"app", &set.app}};
        for (const auto& [key, value] : fields) {
            if (!value->isEmpty()) {
                log_fn(QStringLiteral("  %1: %2").arg(QLatin1String(key), *value));
            }
        }
        if (needs_ota && set.boot_app0.isEmpty()) {
            log_fn(QStringLiteral(
                "  WARNING: otadata partition detected but boot_app0.bin not found"));
        }
    }
    return set;
}

QStringList missing_firmware(const FirmwareSet& set) {
    QStringList missing;
    const auto check = [&](const QString& path, const char* name) {
        if (path.trimmed().isEmpty()) {
            missing << QStringLiteral("%1 (none given)").arg(QLatin1String(name));
        } else if (!is_file(path)) {
            missing << QStringLiteral("%1 %2 (no such file)")
                           .arg(QLatin1String(name), QDir::toNativeSeparators(path));
        }
    };
    check(set.bootloader, "bootloader");
    check(set.partition, "partition table");
    check(set.app, "application");
    if (is_file(set.partition) && partition_has_otadata(set.partition)) {
        check(set.boot_app0, "boot_app0 (the partition table has OTA data)");
    }
    return missing;
}

bool validate_firmware_set(const FirmwareSet& set, bool require_all, const LogFn& log_fn,
                           const QString& chip) {
    if (!require_all) {
        return true;
    }
    QStringList missing;
    if (!is_file(set.bootloader)) {
        missing << QStringLiteral("bootloader");
    }
    if (!is_file(set.partition)) {
        missing << QStringLiteral("partition table");
    }
    if (!is_file(set.app)) {
        missing << QStringLiteral("application");
    }
    if (!missing.isEmpty()) {
        log_line(log_fn, QStringLiteral("ERROR: Missing required firmware binaries."));
        for (const QString& name : missing) {
            log_line(log_fn, QStringLiteral("  Missing: %1").arg(name));
        }
        log_line(log_fn, QString());
        for (const QString& line : arduino_hint(chip).split(QLatin1Char('\n'))) {
            log_line(log_fn, line);
        }
        return false;
    }
    if (const auto otadata = otadata_offset(set.partition); otadata && !is_file(set.boot_app0)) {
        log_line(log_fn, QStringLiteral("ERROR: Partition table has 'otadata' at 0x%1 \u2014 "
                                        "boot_app0.bin is required.")
                             .arg(QString::number(*otadata, 16).toUpper()));
        log_line(log_fn,
                 QStringLiteral("  Without it the bootloader cannot select the OTA app slot "
                                "(chip won't run)."));
        log_line(log_fn,
                 QStringLiteral("  Copy boot_app0.bin from your Arduino ESP32 package into the "
                                "build folder,"));
        log_line(log_fn, QStringLiteral("  or use Scan Arduino Build Folder (auto-finds it)."));
        return false;
    }
    return true;
}

QList<FlashImage> _collect_flash_images(const FirmwareSet& set, bool encrypted,
                                        const QString& chip) {
    const auto resolve = [encrypted](const QString& path) -> QString {
        if (path.isEmpty()) {
            return {};
        }
        if (encrypted && !path.endsWith(QLatin1String(".enc.bin"))) {
            const auto copy = encrypted_copy_name(path);
            if (copy && QFileInfo(*copy).isFile()) {
                return *copy;
            }
        }
        return path;
    };
    const ImagePlaces places =
        image_places_for(set.partition, !set.boot_app0.isEmpty(), !set.app.isEmpty());
    const FlashImage all[] = {
        {bootloader_addr(chip), resolve(set.bootloader), QStringLiteral("Bootloader")},
        {ADDR_PARTITION, resolve(set.partition), QStringLiteral("Partition")},
        {places.otadata, resolve(set.boot_app0), QStringLiteral("OTA data (boot_app0)")},
        {places.app, resolve(set.app), QStringLiteral("Application")},
    };
    QList<FlashImage> images;
    for (const FlashImage& image : all) {
        if (is_file(image.path)) {
            images.append(image);
        }
    }
    return images;
}

}  // namespace skarvel
