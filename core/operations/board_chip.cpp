#include "core/operations/board_chip.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/firmware/chip_info.h"
#include "core/chip_profiles.h"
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

void use_images(OperationParams& params, const FirmwareSet& images) {
    params.bootloader = images.bootloader;
    params.partition = images.partition;
    params.boot_app0 = images.boot_app0;
    params.app = images.app;
}

std::optional<QString> validate_per_chip(const QString& operation, const OperationParams& params,
                                         const FirmwareByChip& per_chip) {
    if (per_chip.isEmpty()) {
        return validate_operation(operation, params);
    }
    for (auto chip = per_chip.cbegin(); chip != per_chip.cend(); ++chip) {
        OperationParams each = params;
        each.chip = chip.key();
        use_images(each, chip.value());
        if (const auto message = validate_operation(operation, each)) {
            return QStringLiteral("The images for %1 (the folder %1 of the firmware folder): %2")
                .arg(chip.key(), *message);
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
    if (chip.id.isEmpty()) {
        return QStringLiteral("The chip on %1 could not be found out: %2")
            .arg(params.port, chip.failure);
    }
    params.chip = chip.id;
    if (firmware.isEmpty()) {
        return {};
    }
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
