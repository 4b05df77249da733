#include "core/chip_info.h"

#include <QRegularExpression>

#include "core/chip_profiles.h"
#include "core/tool_run.h"

namespace skarvel {

// With "--after no-reset" the chip is not reset when esptool is done and stays in its loader. The
// subcommand must remain the last argument, because flash_id_step() replaces it there.
PlanStep chip_info_step(const QString& chip, const QString& port) {
    PlanStep step{StepKind::ReadChip, QStringLiteral("Read the chip")};
    step.tool = Tool::Esptool;
    step.args = QStringList{QStringLiteral("--chip"), tool_chip_id(chip), QStringLiteral("-p"),
                            port, QStringLiteral("--after"), QStringLiteral("no-reset"),
                            QStringLiteral("chip-id")};
    return step;
}

QString run_chip_info(const PlanStep& step, const EngineOptions& options) {
    log_line(options, QStringLiteral("Reading chip information..."));
    ToolRun run{Tool::Esptool, step.args};
    run.silence = 30;
    const RunOutcome outcome = run_tool(run, options);
    if (!outcome.success) {
        const QString text = output_of(outcome);
        static const QRegularExpression other_chip(
            QStringLiteral("This chip is ([\\w-]+), not ([\\w-]+)\\."));
        if (const QRegularExpressionMatch m = other_chip.match(text); m.hasMatch()) {
            return QStringLiteral("This chip is %1, not %2: choose %1 as the Target Chip and read "
                                  "it again.")
                .arg(m.captured(1), m.captured(2));
        }
        return QStringLiteral("Failed to read chip info: esptool %1.").arg(failure_text(outcome));
    }
    const ChipProfile& profile = chip_profile(options.chip);
    const quint32 bootloader = bootloader_addr(options.chip);
    log_line(options, QString());
    log_line(options, QStringLiteral("Flash Memory Map (%1):").arg(profile.label));
    if (bootloader > 0) {
        log_line(options,
                 QStringLiteral("  0x00000 - %1   Boot ROM / reserved")
                     .arg(QString::number(bootloader - 1, 16).toUpper(), 5, QLatin1Char('0')));
    }
    log_line(options,
             QStringLiteral("  0X%1   Bootloader").arg(QString::number(bootloader, 16).toUpper()));
    log_line(options, QStringLiteral("  0x08000   Partition Table"));
    log_line(options, QStringLiteral("  0x0E000   OTA data (boot_app0)"));
    log_line(options, QStringLiteral("  0x10000   Application"));
    return {};
}

QString read_chip_info(const QString& port, const EngineOptions& options) {
    return run_chip_info(chip_info_step(options.chip, port), options);
}

}  // namespace skarvel
