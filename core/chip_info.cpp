#include "core/chip_info.h"

#include "core/chip_profiles.h"
#include "core/tool_run.h"

namespace skarvel {

bool read_chip_info(const QString& port, const EngineOptions& options) {
    const LogFn& log = options.log_fn;
    if (log) {
        log(QStringLiteral("Reading chip information..."));
    }
    const RunOutcome outcome = run_tool(
        {Tool::Esptool,
         {QStringLiteral("--chip"), tool_chip_id(options.chip), QStringLiteral("-p"), port,
          QStringLiteral("--after"), QStringLiteral("no-reset"), QStringLiteral("chip-id")}},
        options);
    if (log) {
        const ChipProfile& profile = chip_profile(options.chip);
        const quint32 bootloader = bootloader_addr(options.chip);
        log(QString());
        log(QStringLiteral("Flash Memory Map (%1):").arg(profile.label));
        if (bootloader > 0) {
            log(QStringLiteral("  0x00000 - %1   Boot ROM / reserved")
                    .arg(QString::number(bootloader - 1, 16).toUpper(), 5, QLatin1Char('0')));
        }
        log(QStringLiteral("  0X%1   Bootloader").arg(QString::number(bootloader, 16).toUpper()));
        log(QStringLiteral("  0x08000   Partition Table"));
        log(QStringLiteral("  0x0E000   OTA data (boot_app0)"));
        log(QStringLiteral("  0x10000   Application"));
    }
    if (!outcome.success && outcome.result) {
        const QString out = outcome.result->stdout_text;
        if (!out.trimmed().isEmpty()) {
            return out.contains(QLatin1String("Chip type:")) ||
                   out.contains(QLatin1String("Connected to ESP32"));
        }
    }
    return outcome.success;
}

}  // namespace skarvel
