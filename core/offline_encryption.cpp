#include "core/offline_encryption.h"

#include <QDir>
#include <QFileInfo>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/tool_run.h"

namespace skarvel {

namespace {

// Compares absolute paths as text, which works when a file does not exist yet, as the output often
// does not. Case is ignored on Windows, where two spellings usually name one file.
bool same_file(const QString& a, const QString& b) {
    const QString ca = QFileInfo(a).absoluteFilePath();
    const QString cb = QFileInfo(b).absoluteFilePath();
#ifdef Q_OS_WIN
    return ca.compare(cb, Qt::CaseInsensitive) == 0;
#else
    return ca == cb;
#endif
}

}  // namespace

// The size term passes the floor of 300 seconds above 720000 bytes, where 120 + 180 = 300; an
// image of 4000000 bytes gets 1120 seconds. A path that is not a file counts as size 0 and gets
// the floor.
int _encrypt_timeout_seconds(const QString& input_path) {
    const QFileInfo info(input_path);
    const qint64 size = info.isFile() ? info.size() : 0;
    return int(qMax<qint64>(300, 120 + size / 4000));
}

std::optional<QString> encrypt_file(const QString& key_file, const QString& input_path,
                                    quint32 address, const EngineOptions& options,
                                    const QString& output_path) {
    if (!QFileInfo(key_file).isFile()) {
        log_line(options, QStringLiteral("ERROR: Key not found: %1").arg(key_file));
        return std::nullopt;
    }
    if (!QFileInfo(input_path).isFile()) {
        log_line(options, QStringLiteral("WARNING: File not found: %1").arg(input_path));
        return std::nullopt;
    }
    QString output = output_path;
    if (output.isEmpty()) {
        const auto copy = encrypted_copy_name(input_path);
        if (!copy) {
            // The copy's name comes from the final ".bin"; without it there is
            // no name that cannot collide with the input itself.
            log_line(options, QStringLiteral("ERROR: Cannot encrypt %1: the file name must end in "
                                             ".bin (its encrypted copy is written beside it as "
                                             ".enc.bin).")
                                  .arg(input_path));
            return std::nullopt;
        }
        output = *copy;
    }
    if (same_file(output, input_path)) {
        log_line(options, QStringLiteral("ERROR: Cannot encrypt %1 onto itself.").arg(input_path));
        return std::nullopt;
    }
    const QString addr = hex_address(address);
    log_line(options, QStringLiteral("  Input:  %1").arg(input_path));
    log_line(options, QStringLiteral("  Output: %1").arg(output));
    log_line(options, QStringLiteral("  Address: %1").arg(addr));

    const ChipProfile& profile = chip_profile(options.chip);
    QStringList args{QStringLiteral("encrypt-flash-data"),
                     QStringLiteral("--keyfile"),
                     key_file,
                     QStringLiteral("--address"),
                     addr,
                     QStringLiteral("--output"),
                     output};
    if (profile.scheme == QLatin1String("xts")) {
        args << QStringLiteral("--aes-xts");
    } else {
        args << QStringLiteral("--flash-crypt-conf")
             << hex_address(quint32(profile.flash_crypt_config.value_or(0xF)));
    }
    args << input_path;

    ToolRun run{Tool::Espsecure, args, _encrypt_timeout_seconds(input_path)};
    run.stream = QFileInfo(input_path).size() > STREAM_ENCRYPT_ABOVE;
    if (!run_tool(run, options).success) {
        return std::nullopt;
    }
    log_line(options, QStringLiteral("  -> Created: %1").arg(output));
    return output;
}

int encrypt_bins(const QString& key_file, const FirmwareSet& set, const EngineOptions& options) {
    const struct {
        const QString& path;
        quint32 address;
        const char* name;
    } images[] = {
        {set.bootloader, bootloader_addr(options.chip), "Bootloader"},
        {set.partition, ADDR_PARTITION, "Partition Table"},
        {set.boot_app0, ADDR_OTADATA, "OTA data (boot_app0)"},
        {set.app, ADDR_APP, "Application"},
    };
    int count = 0;
    for (const auto& image : images) {
        if (image.path.isEmpty()) {
            continue;
        }
        if (cancelled(options)) {
            log_line(options, QStringLiteral("ERROR: Cancelled: %1 and the images after it were "
                                             "not encrypted.")
                                  .arg(QLatin1String(image.name)));
            return 0;
        }
        log_line(options, QString());
        log_line(options, QStringLiteral("Encrypting %1:").arg(QLatin1String(image.name)));
        if (encrypt_file(key_file, image.path, image.address, options)) {
            ++count;
        }
    }
    return count;
}

}  // namespace skarvel
