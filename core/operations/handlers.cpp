// The eight operation handlers.

#include <QFileInfo>

#include "core/cancel_token.h"
#include "core/chip_info.h"
#include "core/chip_profiles.h"
#include "core/efuse.h"
#include "core/flashing.h"
#include "core/key_files.h"
#include "core/offline_encryption.h"
#include "core/operations/operation.h"

namespace skarvel {

namespace {

const QString RULE = QString(60, QLatin1Char('='));

void banner(const OperationContext& context, const QString& title) {
    context.log(RULE);
    context.log(title);
    context.log(RULE);
}

EngineOptions engine(const OperationParams& params, const OperationContext& context) {
    EngineOptions options;
    options.log_fn = context.log;
    options.chip = params.chip;
    options.esptool_path = params.esptool_path;
    options.espefuse_path = params.espefuse_path;
    options.cancel = context.cancel;
    return options;
}

FirmwareSet firmware(const OperationParams& params) {
    return FirmwareSet{params.bootloader, params.partition, params.boot_app0, params.app};
}

Protections protections(const OperationParams& params) {
    return Protections{params.uart_disable, params.jtag_disable};
}

bool cancelled(const OperationContext& context) {
    return context.cancel != nullptr && context.cancel->requested();
}

}  // namespace

OperationResult _do_generate_key(const OperationParams& params, const OperationContext& context) {
    banner(context, QStringLiteral("GENERATING ENCRYPTION KEY"));
    const QString requested = params.key_file.isEmpty() ? default_key_path() : params.key_file;
    const QString written = generate_key_file(requested, context.log);
    return {true, QStringLiteral("Key generated: %1").arg(written)};
}

OperationResult _do_burn_key(const OperationParams& params, const OperationContext& context) {
    banner(context, QStringLiteral("BURNING KEY TO EFUSE ON %1").arg(params.port));
    if (burn_key_to_efuse(params.key_file, params.port, engine(params, context),
                          protections(params))) {
        return {true, QStringLiteral("Key burned successfully")};
    }
    return {false, QStringLiteral("Failed to burn key")};
}

OperationResult _do_encrypt(const OperationParams& params, const OperationContext& context) {
    banner(context, QStringLiteral("ENCRYPTING BINARY FILES"));
    const int count = encrypt_bins(params.key_file, firmware(params), engine(params, context));
    if (count == 0) {
        return {false, QStringLiteral("No files were encrypted")};
    }
    return {true, QStringLiteral("Encrypted %1 file(s)").arg(count)};
}

OperationResult _do_flash(const OperationParams& params, const OperationContext& context) {
    banner(context, QStringLiteral("FLASHING PRE-ENCRYPTED FILES TO %1").arg(params.port));
    if (!validate_firmware_set(firmware(params), true, context.log)) {
        return {false, QStringLiteral("Missing required firmware binaries")};
    }
    FlashOptions flash;
    flash.encrypted = true;
    flash.baud = params.baud;
    const int count = flash_bins(params.port, firmware(params), flash, engine(params, context));
    if (count == 0) {
        return {false, QStringLiteral("Flash failed \u2014 ensure .enc.bin files exist")};
    }
    return {true, QStringLiteral("Flashed %1 encrypted image(s)").arg(count)};
}

OperationResult _do_flash_plain(const OperationParams& params, const OperationContext& context) {
    banner(context, QStringLiteral("FLASHING PLAINTEXT FIRMWARE TO %1").arg(params.port));
    context.log(
        QStringLiteral("No encryption \u2014 verify the firmware boots before encrypting."));
    context.log(QString());
    const int count =
        flash_plaintext(params.port, firmware(params), params.baud, engine(params, context));
    if (count == 0) {
        return {false,
                QStringLiteral("Plaintext flash failed \u2014 check firmware files and port")};
    }
    return {true,
            QStringLiteral("Flashed %1 plaintext image(s) \u2014 chip should boot now").arg(count)};
}

OperationResult _do_encrypt_flash(const OperationParams& params, const OperationContext& context) {
    banner(context, QStringLiteral("FLASH WITH ON-CHIP ENCRYPTION (RECOMMENDED)"));
    context.log(QStringLiteral("Plaintext .bin files are encrypted by the chip during download."));
    context.log(QString());
    const int count =
        flash_encrypt_on_device(params.port, firmware(params), params.key_file, protections(params),
                                params.baud, engine(params, context));
    if (count == 0) {
        return {false, QStringLiteral("Flash failed \u2014 check firmware files and key file")};
    }
    return {true, QStringLiteral("Flashed and encrypted %1 image(s) on device").arg(count)};
}

OperationResult _do_full(const OperationParams& params, const OperationContext& context) {
    banner(context, QStringLiteral("FULL FLASH ENCRYPTION PROCESS"));
    const EngineOptions options = engine(params, context);
    QString key = params.key_file.isEmpty() ? default_key_path() : params.key_file;

    context.log(QString());
    context.log(QStringLiteral("STEP 1/4: KEY GENERATION"));
    if (!QFileInfo(key).isFile()) {
        key = generate_key_file(default_key_path(), context.log);
    } else {
        context.log(QStringLiteral("Using existing key: %1").arg(key));
    }

    if (cancelled(context)) {
        return {false, QStringLiteral("Cancelled after step 1/4")};
    }

    context.log(QString());
    context.log(QStringLiteral("STEP 2/4: BURN KEY TO EFUSE"));
    // The protections wait for step 4: without download mode the board could
    // not be flashed any more.
    if (!burn_key_to_efuse(key, params.port, options, Protections{})) {
        return {false, QStringLiteral("Failed during key burn step")};
    }

    if (cancelled(context)) {
        return {false, QStringLiteral("Cancelled after step 2/4")};
    }

    context.log(QString());
    context.log(QStringLiteral("STEP 3/4: CREATE OFFLINE .enc.bin BACKUPS"));
    encrypt_bins(key, firmware(params), options);
    if (cancelled(context)) {
        return {false, QStringLiteral("Cancelled after step 3/4")};
    }

    context.log(QString());
    context.log(QStringLiteral("STEP 4/4: FLASH WITH ON-CHIP ENCRYPTION"));
    if (flash_encrypt_on_device(params.port, firmware(params), key, protections(params),
                                params.baud, options) == 0) {
        return {false, QStringLiteral("Flash step failed \u2014 all 4 binaries required")};
    }

    context.log(QString());
    context.log(RULE);
    context.log(QStringLiteral("PROCESS COMPLETE"));
    context.log(RULE);
    context.log(QStringLiteral("Key location: %1").arg(key));
    context.log(QStringLiteral("IMPORTANT: Backup your encryption key!"));
    if (params.uart_disable) {
        // The board has just stopped answering over its serial port.
        context.log(
            QStringLiteral("eFuse summary skipped: UART download mode is disabled, so "
                           "the board no longer answers over its serial port."));
    } else if (!cancelled(context)) {
        run_efuse_summary(params.port, options);
    }
    return {true, QStringLiteral("Full process completed")};
}

OperationResult _do_chip_info(const OperationParams& params, const OperationContext& context) {
    const QString label = chip_profile(params.chip).label;
    banner(context, QStringLiteral("%1 CHIP INFORMATION \u2014 %2").arg(label, params.port));
    if (read_chip_info(params.port, engine(params, context))) {
        return {true, QStringLiteral("Chip info retrieved")};
    }
    return {false, QStringLiteral("Failed to read chip info")};
}

}  // namespace skarvel
