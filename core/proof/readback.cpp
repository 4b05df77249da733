#include "core/proof/readback.h"

#include <QFile>
#include <QFileInfo>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/firmware/offline_encryption.h"
#include "core/tools/tool_run.h"
#include "core/tools/tool_workspace.h"

namespace skarvel {

namespace {

// XTS encrypts in 128-byte units (the classic ESP32 in 32-byte ones, which
// divide it): reading whole units lets each be decrypted on its own.
constexpr int UNIT = 128;
// The partition table's sector less its reserved end: the whole table with
// its MD5 entry.
constexpr int TABLE_BYTES = 0xC00;
constexpr int READ_TIMEOUT_SECONDS = 60;
constexpr int READ_SILENCE_SECONDS = 30;

bool all_erased(const QByteArray& data) {
    for (const char c : data) {
        if (c != char(0xFF)) {
            return false;
        }
    }
    return !data.isEmpty();
}

QString what(ImageFacts::Kind kind) {
    switch (kind) {
        case ImageFacts::Kind::Bootloader:
            return QStringLiteral("bootloader");
        case ImageFacts::Kind::PartitionTable:
            return QStringLiteral("partition table");
        case ImageFacts::Kind::OtaData:
            return QStringLiteral("OTA data");
        case ImageFacts::Kind::Application:
            return QStringLiteral("application");
    }
    return {};
}

QByteArray read_file_head(const QString& path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(size) : QByteArray();
}

// Reads `size` bytes at `address` raw; absent on failure, with `check` told why.
std::optional<QByteArray> read_region(const QString& port, const ReadbackRegion& region,
                                      const EngineOptions& options, FlashCheck* check) {
    const QString file =
        scratch_path(QStringLiteral("readback-%1.bin").arg(region.address, 0, 16));
    ToolRun run{Tool::Esptool,
                {QStringLiteral("--chip"), tool_chip_id(options.chip), QStringLiteral("-p"), port,
                 QStringLiteral("--before"), QStringLiteral("default-reset"),
                 QStringLiteral("--after"), QStringLiteral("no-reset"),
                 QStringLiteral("read-flash"), hex_address(region.address),
                 QString::number(region.size), file},
                READ_TIMEOUT_SECONDS};
    run.silence = READ_SILENCE_SECONDS;
    run.log = false;
    const RunOutcome outcome = run_tool(run, options);
    QByteArray data;
    if (outcome.success) {
        data = read_file_head(file, region.size);
    }
    QFile::remove(file);
    if (outcome.success && data.size() == region.size) {
        return data;
    }
    check->secure_download = refused_for_secure_download(outcome);
    check->failure = outcome.success
                         ? QStringLiteral("read-flash gave %1 of %2 bytes at %3")
                               .arg(data.size())
                               .arg(region.size)
                               .arg(hex_address(region.address))
                         : QStringLiteral("read-flash %1").arg(failure_text(outcome));
    return std::nullopt;
}

}  // namespace

bool FlashCheck::key_matches() const {
    bool decrypts = false;
    for (const RegionCheck& region : regions) {
        decrypts = decrypts || region.content == RegionContent::Decrypts;
    }
    return read() && decrypts && !foreign();
}

bool FlashCheck::foreign() const {
    for (const RegionCheck& region : regions) {
        if (region.content == RegionContent::Foreign) {
            return true;
        }
    }
    return false;
}

bool FlashCheck::firmware_decrypts() const {
    bool all = read() && !regions.isEmpty();
    for (const RegionCheck& region : regions) {
        all = all && region.content == RegionContent::Decrypts;
    }
    return all;
}

QString FlashCheck::describe(const QString& key_file) const {
    if (!read()) {
        return secure_download
                   ? QStringLiteral("unknown (Secure Download Mode: the flash cannot be read back)")
                   : QStringLiteral("unknown (it could not be read back: %1)").arg(failure);
    }
    if (firmware_decrypts()) {
        return QStringLiteral("firmware that decrypts with %1").arg(key_file);
    }
    QStringList parts;
    for (const RegionCheck& region : regions) {
        const QString where =
            QStringLiteral("the %1 at %2").arg(what(region.kind), hex_address(region.address));
        switch (region.content) {
            case RegionContent::Erased:
                parts << QStringLiteral("%1: erased").arg(where);
                break;
            case RegionContent::Plaintext:
                parts << QStringLiteral("%1: plaintext").arg(where);
                break;
            case RegionContent::Decrypts:
                parts << QStringLiteral("%1: decrypts with %2").arg(where, key_file);
                break;
            case RegionContent::Foreign:
                parts << QStringLiteral("%1: neither plaintext nor decrypts with %2")
                             .arg(where, key_file);
                break;
        }
    }
    bool erased = true;
    bool plain = true;
    for (const RegionCheck& region : regions) {
        erased = erased && region.content == RegionContent::Erased;
        plain = plain && region.content == RegionContent::Plaintext;
    }
    if (erased) {
        return QStringLiteral("nothing (erased)");
    }
    if (plain) {
        return QStringLiteral("plaintext firmware");
    }
    return parts.join(QStringLiteral("; "));
}

QList<ReadbackRegion> readback_regions(const QString& chip) {
    return {{bootloader_addr(chip), UNIT, ImageFacts::Kind::Bootloader},
            {ADDR_PARTITION, TABLE_BYTES, ImageFacts::Kind::PartitionTable},
            {ADDR_APP, UNIT, ImageFacts::Kind::Application}};
}

bool valid_region(ImageFacts::Kind kind, const QByteArray& data, const QString& chip,
                  bool md5_required) {
    switch (kind) {
        case ImageFacts::Kind::Bootloader:
        case ImageFacts::Kind::Application:
            return is_image_for(data, chip);
        case ImageFacts::Kind::PartitionTable: {
            QString problem;
            bool md5 = false;
            return parse_partition_table(data, &problem, &md5).has_value() &&
                   (md5 || !md5_required);
        }
        case ImageFacts::Kind::OtaData:
            return all_erased(data);
    }
    return false;
}

RegionContent classify_region(ImageFacts::Kind kind, const QByteArray& raw,
                              const std::optional<QByteArray>& decrypted, const QString& chip) {
    if (all_erased(raw)) {
        return RegionContent::Erased;
    }
    // Bytes in the clear are what was written: a table made without its MD5
    // entry is still plaintext. Decrypted bytes need the MD5 to count.
    if (valid_region(kind, raw, chip, false)) {
        return RegionContent::Plaintext;
    }
    if (decrypted && valid_region(kind, *decrypted, chip)) {
        return RegionContent::Decrypts;
    }
    return RegionContent::Foreign;
}

std::optional<QByteArray> decrypt_flash_bytes(const QByteArray& data, quint32 address,
                                              const QString& key_file,
                                              const EngineOptions& options, QString* problem) {
    const QString input = scratch_path(QStringLiteral("decrypt-in.bin"));
    const QString output = scratch_path(QStringLiteral("decrypt-out.bin"));
    const auto clean = [&] {
        QFile::remove(input);
        QFile::remove(output);
    };
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.flush()) {
        file.close();
        clean();
        *problem = QStringLiteral("the scratch folder takes no files (disk full?)");
        return std::nullopt;
    }
    file.close();
    ToolRun run{Tool::Espsecure,
                flash_data_args(QStringLiteral("decrypt-flash-data"), options.chip, key_file,
                                address, input, output)};
    run.log = false;
    const RunOutcome outcome = run_tool(run, options);
    QByteArray plain = outcome.success ? read_file_head(output, data.size()) : QByteArray();
    clean();
    if (!outcome.success || plain.size() != data.size()) {
        *problem = QStringLiteral("espsecure %1").arg(failure_text(outcome));
        return std::nullopt;
    }
    return plain;
}

namespace {

// Where the board's own partition table, as read back (`plain`: its
// plaintext), puts the application the bootloader starts; `usual` where it
// does not decode or has no place for one.
quint32 board_app_address(const QByteArray& plain, quint32 usual) {
    QString problem;
    const auto table = parse_partition_table(plain, &problem);
    if (!table) {
        return usual;
    }
    const ImagePlaces places = image_places(&*table, false, true);
    return places.problems.isEmpty() ? places.app : usual;
}

}  // namespace

FlashCheck read_flash_regions(const QString& port, const EngineOptions& options) {
    FlashCheck check;
    quint32 app = ADDR_APP;
    for (ReadbackRegion region : readback_regions(options.chip)) {
        if (region.kind == ImageFacts::Kind::Application) {
            region.address = app;
        }
        const std::optional<QByteArray> raw = read_region(port, region, options, &check);
        if (!raw) {
            check.regions.clear();
            return check;
        }
        if (region.kind == ImageFacts::Kind::PartitionTable) {
            app = board_app_address(*raw, app);
        }
        check.regions << RegionCheck{region.address, region.kind,
                                     classify_region(region.kind, *raw, std::nullopt,
                                                     options.chip)};
    }
    return check;
}

FlashCheck check_flash_key(const QString& port, const QString& key_file,
                           const EngineOptions& options) {
    FlashCheck check;
    log_line(options, QStringLiteral("Reading back the flash at the bootloader, the partition "
                                     "table and the application to check %1 against the "
                                     "board...")
                          .arg(key_file));
    // The application is read where the board's own table puts it.
    quint32 app = ADDR_APP;
    for (ReadbackRegion region : readback_regions(options.chip)) {
        if (region.kind == ImageFacts::Kind::Application) {
            region.address = app;
        }
        const std::optional<QByteArray> raw = read_region(port, region, options, &check);
        if (!raw) {
            check.regions.clear();
            return check;
        }
        std::optional<QByteArray> decrypted;
        if (!all_erased(*raw) && !valid_region(region.kind, *raw, options.chip, false)) {
            QString problem;
            decrypted = decrypt_flash_bytes(*raw, region.address, key_file, options, &problem);
            if (!decrypted) {
                check.failure = QStringLiteral("its read-back could not be decrypted: %1")
                                    .arg(problem);
                check.regions.clear();
                return check;
            }
        }
        if (region.kind == ImageFacts::Kind::PartitionTable) {
            app = board_app_address(decrypted.value_or(*raw), app);
        }
        check.regions << RegionCheck{region.address, region.kind,
                                     classify_region(region.kind, *raw, decrypted, options.chip)};
    }
    return check;
}

QString copy_key_problem(const FlashImage& copy, ImageFacts::Kind kind, const QString& key_file,
                         const EngineOptions& options) {
    const int size = kind == ImageFacts::Kind::PartitionTable ? TABLE_BYTES : UNIT;
    QByteArray unit = read_file_head(copy.path, size);
    unit.truncate(unit.size() - unit.size() % 16);
    if (unit.isEmpty()) {
        return QStringLiteral("%1 is too short to be checked").arg(copy.path);
    }
    QString problem;
    const auto plain = decrypt_flash_bytes(unit, copy.address, key_file, options, &problem);
    if (!plain) {
        return QStringLiteral("%1 could not be checked: %2").arg(copy.path, problem);
    }
    // The plaintext the copy was made from, where there still is one.
    const QString source = copy_source(copy.path);
    QByteArray expected = source.isEmpty() ? QByteArray() : read_file_head(source, plain->size());
    const bool matches =
        expected.isEmpty()
            ? valid_region(kind, *plain, options.chip, false)
            : plain->left(expected.size()) == expected;
    if (matches) {
        return {};
    }
    if (!expected.isEmpty() && valid_region(kind, *plain, options.chip, false)) {
        // Right key, right place, other contents: the image was rebuilt.
        return QStringLiteral("%1 is out of date: it decrypts with %2, but not to %3 as it is now "
                              "(make the copies again)")
            .arg(copy.path, key_file, source);
    }
    return QStringLiteral("%1 does not decrypt with %2 at %3 to the %4 it should hold: it was made "
                          "with another key, for another address or for another chip")
        .arg(copy.path, key_file, hex_address(copy.address), what(kind));
}

}  // namespace skarvel
