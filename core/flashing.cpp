#include "core/flashing.h"

#include <QFileInfo>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/efuse.h"
#include "core/tool_run.h"

namespace skarvel {

namespace {

// Protections asked for with an on-chip encrypted write are burned only
// after the write succeeded: without download mode a board cannot be
// flashed again, so burning them first could leave it with encryption on
// and no firmware that boots.
void protections_not_applied(const EngineOptions& options, Protections protections) {
    if (protections.uart_disable) {
        log_line(options,
                 QStringLiteral("WARNING: The flash did not succeed, so UART download mode "
                                "was NOT disabled."));
    }
    if (protections.jtag_disable) {
        log_line(options, QStringLiteral("WARNING: The flash did not succeed, so JTAG was NOT "
                                         "disabled."));
    }
}

}  // namespace

int _estimate_flash_minutes(const QList<FlashImage>& images, bool encrypt_on_device) {
    qint64 total = 0;
    for (const FlashImage& image : images) {
        const QFileInfo info(image.path);
        if (info.isFile()) {
            total += info.size();
        }
    }
    qint64 seconds = 120 + total / 12000;
    if (encrypt_on_device) {
        seconds *= 2;
    }
    return int(qMax<qint64>(2, (seconds + 59) / 60));
}

int _flash_images(const QString& port, const QList<FlashImage>& images, bool pre_encrypted,
                  bool encrypt_on_device, const QString& baud, const EngineOptions& options) {
    for (const FlashImage& image : images) {
        log_line(options, QStringLiteral("  %1: %2 @ %3")
                              .arg(image.label, image.path, hex_address(image.address)));
    }
    const QString chip = tool_chip_id(options.chip);
    const QString rate = baud.isEmpty() ? QString::number(DEFAULT_FLASH_BAUD) : baud;
    if (rate != QLatin1String("115200")) {
        log_line(options, QStringLiteral("Using baud %1. If you hit 'Cannot configure port' on "
                                         "native USB,")
                              .arg(rate));
        log_line(options, QStringLiteral("  set Flash baud back to %1 (USB-OTG re-enumerates on "
                                         "baud change).")
                              .arg(DEFAULT_FLASH_BAUD));
    }
    QStringList args{
        QStringLiteral("--chip"), chip, QStringLiteral("-p"),       port,
        QStringLiteral("--baud"), rate, QStringLiteral("--before"), QStringLiteral("default-reset"),
        QStringLiteral("--after")};
    if (pre_encrypted) {
        args << QStringLiteral("no-reset") << QStringLiteral("write-flash")
             << QStringLiteral("--force") << QStringLiteral("--no-compress")
             << QStringLiteral("--flash-size") << QStringLiteral("detect");
    } else {
        args << QStringLiteral("hard-reset") << QStringLiteral("write-flash")
             << QStringLiteral("--compress") << QStringLiteral("--flash-size")
             << QStringLiteral("detect");
        if (encrypt_on_device) {
            args << QStringLiteral("--encrypt");
        }
    }
    for (const FlashImage& image : images) {
        args << hex_address(image.address) << image.path;
    }
    const int minutes = _estimate_flash_minutes(images, encrypt_on_device);
    if (encrypt_on_device) {
        log_line(options, QStringLiteral("Using Arduino-style flash: --compress --encrypt (live "
                                         "progress below)"));
    }
    log_line(options, QStringLiteral("Flashing \u2014 no timeout limit (estimated ~%1 min, depends "
                                     "on image size)...")
                          .arg(minutes));
    ToolRun run{Tool::Esptool, args, std::nullopt};
    run.stream = true;
    if (!run_tool(run, options).success) {
        return 0;
    }
    log_line(options, QString());
    log_line(options, QStringLiteral("Successfully flashed %1 image(s)").arg(images.size()));
    return int(images.size());
}

int flash_bins(const QString& port, const FirmwareSet& set, const FlashOptions& flash,
               const EngineOptions& options) {
    if (flash.encrypt_on_device) {
        const QList<FlashImage> images = _collect_flash_images(set, false, options.chip);
        if (images.isEmpty()) {
            log_line(options, QStringLiteral("ERROR: No plaintext binaries found to flash"));
            return 0;
        }
        log_line(options,
                 QStringLiteral("Flashing with on-chip encryption (write-flash --encrypt)..."));
        log_line(options,
                 QStringLiteral("Using plaintext .bin files \u2014 esptool encrypts during "
                                "download."));
        if (!ensure_encryption_ready(port, flash.key_file, options)) {
            if (flash.protections.any()) {
                protections_not_applied(options, flash.protections);
            }
            return 0;
        }
        const int written = _flash_images(port, images, false, true, flash.baud, options);
        if (flash.protections.any()) {
            if (written > 0) {
                burn_protections(port, options, flash.protections);
            } else {
                protections_not_applied(options, flash.protections);
            }
        }
        return written;
    }
    const QList<FlashImage> images = _collect_flash_images(set, flash.encrypted, options.chip);
    if (images.isEmpty()) {
        log_line(options, QStringLiteral("ERROR: No firmware files found to flash"));
        return 0;
    }
    if (flash.encrypted) {
        log_line(options, QStringLiteral("Flashing pre-encrypted .enc.bin files (--force "
                                         "--no-compress)..."));
        // Flashing copies first and burning the key later is a legitimate
        // production order; it only deserves a note.
        const EncryptionStatus status = get_encryption_status(port, options);
        if (status.encryption_state_known && !status.flash_encryption_enabled) {
            log_line(options,
                     QStringLiteral("WARNING: Flash encryption is not enabled on this chip "
                                    "yet: the encrypted images boot only once the same "
                                    "key is burned and encryption is switched on."));
        }
        return _flash_images(port, images, true, false, flash.baud, options);
    }
    log_line(options, QStringLiteral("Flashing PLAINTEXT firmware (no encryption) \u2014 for boot "
                                     "verification..."));
    return _flash_images(port, images, false, false, flash.baud, options);
}

int flash_plaintext(const QString& port, const FirmwareSet& set, const QString& baud,
                    const EngineOptions& options) {
    if (!validate_firmware_set(set, true, options.log_fn)) {
        return 0;
    }
    // A chip with flash encryption on decrypts everything it reads: plaintext
    // written to it cannot boot.
    const EncryptionStatus status = get_encryption_status(port, options);
    if (status.flash_encryption_enabled) {
        log_line(options,
                 QStringLiteral("ERROR: Flash encryption is enabled on this chip: plaintext "
                                "firmware would not boot. Nothing was written. Use "
                                "'Flash & Encrypt', or flash pre-encrypted .enc.bin "
                                "copies."));
        return 0;
    }
    FlashOptions flash;
    flash.encrypted = false;
    flash.baud = baud;
    return flash_bins(port, set, flash, options);
}

int flash_encrypt_on_device(const QString& port, const FirmwareSet& set, const QString& key_file,
                            Protections protections, const QString& baud,
                            const EngineOptions& options) {
    if (!validate_firmware_set(set, true, options.log_fn)) {
        return 0;
    }
    FlashOptions flash;
    flash.encrypt_on_device = true;
    flash.key_file = key_file;
    flash.protections = protections;
    flash.baud = baud;
    return flash_bins(port, set, flash, options);
}

}  // namespace skarvel
