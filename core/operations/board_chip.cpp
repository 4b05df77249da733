#include "core/operations/board_chip.h"

#include <QDir>

#include "core/chip_info.h"
#include "core/chip_profiles.h"
#include "core/operations/operation_params.h"

namespace skarvel {

FirmwareByChip firmware_by_chip(const QString& folder, const LogFn& log) {
    FirmwareByChip found;
    const QDir root(folder);
    for (const ChipProfileEntry& chip : CHIP_PROFILES()) {
        if (!root.exists(chip.id) || !QFileInfo(root.filePath(chip.id)).isDir()) {
            continue;
        }
        const FirmwareSet set = scan_arduino_bins(root.filePath(chip.id), log);
        if (set.count() > 0) {
            found.insert(chip.id, set);
        }
    }
    return found;
}

QString settle_board_chip(OperationParams& params, const FirmwareByChip& firmware,
                          const EngineOptions& options) {
    const DetectedChip chip = run_detect_chip(detect_chip_step(params.port), options);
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
        return QStringLiteral("No firmware for the %1 on %2: the build folder has no folder "
                              "named %3")
            .arg(chip.name, params.port, chip.id);
    }
    params.bootloader = images->bootloader;
    params.partition = images->partition;
    params.boot_app0 = images->boot_app0;
    params.app = images->app;
    return {};
}

}  // namespace skarvel
