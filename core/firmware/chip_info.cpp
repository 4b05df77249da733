#include "core/firmware/chip_info.h"

#include <QRegularExpression>

#include "core/chip_profiles.h"
#include "core/board/efuse_state.h"
#include "core/firmware/flash_layout.h"
#include "core/tools/tool_output.h"
#include "core/tools/tool_run.h"

namespace skarvel {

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
        if (const auto wrong = wrong_chip_in(text)) {
            return QStringLiteral("This chip is %1, not %2: choose %1 as the Target Chip and read "
                                  "it again.")
                .arg(wrong->found, wrong->asked);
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

PlanStep flash_id_step(const QString& chip, const QString& port) {
    PlanStep step = chip_info_step(chip, port);
    step.kind = StepKind::ReadFlashSize;
    step.title = QStringLiteral("Read the size of the flash");
    step.args.last() = QStringLiteral("flash-id");
    return step;
}

std::optional<qint64> run_flash_id(const PlanStep& step, const EngineOptions& options,
                                   QString* failure, QString* description) {
    ToolRun run{Tool::Esptool, step.args};
    run.silence = 30;
    const RunOutcome outcome = run_tool(run, options);
    if (!outcome.success) {
        *failure = QStringLiteral("The size of the flash could not be read: esptool %1.")
                       .arg(failure_text(outcome));
        return std::nullopt;
    }
    if (description != nullptr) {
        *description = chip_type_from_output(outcome.result->stdout_text);
    }
    const auto bytes = detected_flash_size(outcome.result->stdout_text);
    log_line(options, bytes ? QStringLiteral("Flash size: %1 (as the board reports it)")
                                  .arg(flash_size_text(*bytes))
                            : QStringLiteral("Flash size: unknown (the board does not say)"));
    return bytes;
}

QString read_chip_info(const QString& port, const EngineOptions& options) {
    return run_chip_info(chip_info_step(options.chip, port), options);
}

PlanStep detect_chip_step(const QString& port) {
    PlanStep step{StepKind::DetectChip, QStringLiteral("Find out which chip is on %1").arg(port)};
    step.tool = Tool::Esptool;
    step.args = QStringList{QStringLiteral("--chip"), QStringLiteral("auto"), QStringLiteral("-p"),
                            port, QStringLiteral("--after"), QStringLiteral("no-reset"),
                            QStringLiteral("chip-id")};
    return step;
}

DetectedChip run_detect_chip(const PlanStep& step, const EngineOptions& options) {
    log_line(options, QStringLiteral("Asking the board which chip it is..."));
    ToolRun run{Tool::Esptool, step.args};
    run.silence = 30;
    const RunOutcome outcome = run_tool(run, options);
    if (!outcome.success) {
        // In Secure Download Mode chip-id itself is refused, but esptool
        // has found out the chip by then (from get-security-info, which the
        // ROM still answers) and said which it is: that is the answer asked.
        if (outcome.result) {
            const QString text = outcome.result->stdout_text + outcome.result->stderr_text;
            if (text.contains(QLatin1String(" in Secure Download Mode"))) {
                DetectedChip found = read_detected_chip(text);
                if (!found.id.isEmpty()) {
                    log_line(options, QStringLiteral("The board is in Secure Download Mode: "
                                                     "esptool found it to be an %1 before it "
                                                     "refused chip-id.")
                                          .arg(found.name));
                    return found;
                }
            }
        }
        DetectedChip failed;
        failed.failure = QStringLiteral("esptool %1").arg(failure_text(outcome));
        return failed;
    }
    return read_detected_chip(outcome.result->stdout_text);
}

DetectedChip read_detected_chip(const QString& output) {
    DetectedChip found;
    // The chip's name as esptool knows it ("ESP32", never the package of a
    // classic ESP32): "Connected to ESP32-C3 on /dev/ttyUSB0:" (version 5),
    // the last "Detecting chip type... ESP32-C3" (version 4, --chip auto;
    // on a classic ESP32 the first says "Unsupported detection protocol,
    // switching and trying again...").
    static const QRegularExpression named(
        QStringLiteral("(?:Connected to ([\\w-]+) on |Detecting chip type\\.\\.\\. ([\\w-]+)$)"),
        QRegularExpression::MultilineOption);
    const QString text = strip_ansi(output);
    for (QRegularExpressionMatchIterator it = named.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        found.name = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
    }
    found.id = chip_id_from_tool_name(found.name);
    found.description = chip_type_from_output(text);
    found.mac = base_mac_from_output(text);
    if (found.name.isEmpty()) {
        found.failure = QStringLiteral("esptool did not name the chip it connected to");
    } else if (found.id.isEmpty()) {
        found.failure = QStringLiteral("the board is an %1, a chip Skarvel has no profile for")
                            .arg(found.name);
    }
    return found;
}

}  // namespace skarvel
