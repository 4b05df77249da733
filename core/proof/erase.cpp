#include "core/proof/erase.h"

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/proof/readback.h"
#include "core/tools/tool_run.h"

namespace skarvel {

namespace {

// An erase of 4 MB takes seconds, of 16 MB up to a minute or two; the tool
// prints nothing while the chip works.
constexpr int ERASE_TIMEOUT_SECONDS = 300;

}  // namespace

PlanStep erase_flash_step(const QString& chip, const QString& port) {
    PlanStep step{StepKind::EraseFlash, QStringLiteral("Erase the whole flash on %1").arg(port)};
    step.tool = Tool::Esptool;
    step.args = QStringList{QStringLiteral("--chip"), tool_chip_id(chip), QStringLiteral("-p"),
                            port, QStringLiteral("erase-flash")};
    return step;
}

QString run_erase_flash(const PlanStep& step, const QString& port, const EngineOptions& options) {
    log_line(options, QStringLiteral("Erasing the whole flash (this may take a while)..."));
    ToolRun run{Tool::Esptool, step.args, ERASE_TIMEOUT_SECONDS};
    run.silence = ERASE_TIMEOUT_SECONDS;
    const RunOutcome outcome = run_tool(run, options);
    if (!outcome.success) {
        return QStringLiteral("The flash was not erased (or not completely): esptool %1.")
            .arg(failure_text(outcome));
    }
    log_line(options, QStringLiteral("Reading back the start of the bootloader, the partition "
                                     "table and the application..."));
    const FlashCheck check = read_flash_regions(port, options);
    if (!check.read()) {
        return QStringLiteral("esptool reported the erase as done, but the flash could not be "
                              "read back (%1), so the erase is not proven.")
            .arg(check.failure);
    }
    QStringList left;
    for (const RegionCheck& region : check.regions) {
        if (region.content != RegionContent::Erased) {
            left << hex_address(region.address);
        }
    }
    if (!left.isEmpty()) {
        return QStringLiteral("esptool reported the erase as done, but the flash still holds "
                              "data at %1.")
            .arg(left.join(QStringLiteral(", ")));
    }
    log_line(options, QStringLiteral("Check OK: the flash reads back erased (all 0xFF)."));
    return {};
}

}  // namespace skarvel
