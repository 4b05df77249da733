#include "core/operations/board_chip.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/firmware/chip_info.h"
#include "core/chip_profiles.h"
#include "core/operations/operation.h"
#include "core/operations/operation_params.h"
#include "core/operations/validation.h"
#include "core/tools/port_lock.h"

namespace skarvel {

FirmwareByChip firmware_by_chip(const QString& folder, const LogFn& log) {
    FirmwareByChip found;
    const QDir root(folder);
    for (const ChipProfileEntry& chip : CHIP_PROFILES()) {
        if (QFileInfo(root.filePath(chip.id)).isDir()) {
            // An empty folder stays in: its boards are told it has no images.
            found.insert(chip.id, scan_arduino_bins(root.filePath(chip.id), log));
        }
    }
    return found;
}

// Replaces the four image fields, even with empty ones, and leaves the rest of `params` alone.
void use_images(OperationParams& params, const FirmwareSet& images) {
    params.bootloader = images.bootloader;
    params.partition = images.partition;
    params.boot_app0 = images.boot_app0;
    params.app = images.app;
}

std::optional<QString> validate_per_chip(const QString& operation, const OperationParams& params,
                                         const FirmwareByChip& per_chip, const QString& folder) {
    const bool writes_images =
        operation_in(operation, {"flash", "flash_plain", "encrypt_flash", "full", "encrypt"});
    if (per_chip.isEmpty() && params.chip == QLatin1String(AUTO_CHIP) && writes_images &&
        !folder.isEmpty() &&
        !missing_firmware({params.bootloader, params.partition, params.boot_app0, params.app})
             .isEmpty()) {
        // Nothing to say about a chip that nobody chose: the layout is what
        // is missing.
        QStringList chips;
        for (const ChipProfileEntry& chip : CHIP_PROFILES()) {
            chips << chip.id;
        }
        return QStringLiteral("The firmware folder %1 has no folder named after a chip. With the "
                              "chip found out on each board, each chip's four images go in a "
                              "folder of its own, named as the chip: %2 (any of %3).")
            .arg(QDir::toNativeSeparators(folder),
                 QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("esp32s3"))),
                 chips.join(QStringLiteral(", ")));
    }
    if (per_chip.isEmpty()) {
        return validate_operation(operation, params);
    }
    // In the order of the chip table, so the same folder always says the same.
    for (const ChipProfileEntry& chip : CHIP_PROFILES()) {
        const auto images = per_chip.constFind(chip.id);
        if (images == per_chip.cend()) {
            continue;
        }
        OperationParams each = params;
        each.chip = chip.id;
        use_images(each, images.value());
        if (const auto message = validate_operation(operation, each)) {
            return QStringLiteral("The images for the %1 (the folder %2): %3")
                .arg(chip.profile.label,
                     QDir::toNativeSeparators(QDir(folder).filePath(chip.id)), *message);
        }
    }
    return std::nullopt;
}

QString settle_board_chip(OperationParams& params, const FirmwareByChip& firmware,
                          const EngineOptions& options) {
    DetectedChip chip;
    {
        // Asked under the port's lock, as every run on a port is: a board
        // that another process is working on is never reset by the question.
        // The operation takes the lock again for its own run.
        const PortLock lock(
            params.port,
            QStringLiteral("%1 detect_chip")
                .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
        if (!lock.held()) {
            return lock.refusal(params.port);
        }
        chip = run_detect_chip(detect_chip_step(params.port), options);
    }
    // An empty id is how a failed detection shows; `failure` then tells why.
    if (chip.id.isEmpty()) {
        return QStringLiteral("The chip on %1 could not be found out: %2")
            .arg(params.port, chip.failure);
    }
    // Set before the images are looked up, so the chip stays changed even when the lookup below
    // fails.
    params.chip = chip.id;
    if (firmware.isEmpty()) {
        return {};
    }
    // With a folder for esp32s3 alone, an esp32c3 board stops here with a message. A folder that
    // exists but is empty is in the map and passes.
    const auto images = firmware.constFind(chip.id);
    if (images == firmware.cend()) {
        return QStringLiteral("No firmware for the %1 on %2: the firmware folder has no folder "
                              "named %3")
            .arg(chip.name, params.port, chip.id);
    }
    use_images(params, images.value());
    return {};
}

}  // namespace skarvel
