#include "core/operations/plan.h"

#include "core/board/key_files.h"
#include "core/sentence.h"
#include "core/tools/link_args.h"
#include "core/tools/tool_dialect.h"

namespace skarvel {

bool Plan::go() const {
    for (const PlanCheck& check : checks) {
        if (!check.passed) {
            return false;
        }
    }
    return true;
}

QStringList Plan::refusal() const {
    QStringList reasons;
    for (const PlanCheck& check : checks) {
        if (!check.passed) {
            reasons << as_sentence(check.detail);
        }
    }
    return reasons;
}

bool Plan::burns() const {
    for (const PlanStep& step : steps) {
        if (is_burn(step.kind)) {
            return true;
        }
    }
    return false;
}

bool Plan::erases() const {
    for (const PlanStep& step : steps) {
        if (step.kind == StepKind::EraseFlash) {
            return true;
        }
    }
    return false;
}

QStringList Plan::describe() const {
    QStringList lines;
    lines << QStringLiteral("Checks:");
    for (const PlanCheck& check : checks) {
        lines << QStringLiteral("  [%1] %2: %3")
                     .arg(check.passed ? QStringLiteral("ok") : QStringLiteral("FAILED"),
                          check.name, check.detail);
    }
    if (board) {
        lines << QStringLiteral("Board on %1%2:")
                     .arg(port, board->mac.isEmpty()
                                    ? QString()
                                    : QStringLiteral(" (MAC %1)").arg(board->mac));
        for (const QString& line : board->describe()) {
            lines << QStringLiteral("  ") + line;
        }
    }
    if (!key_file.isEmpty()) {
        const QString digest = new_key ? QString() : key_file_fingerprint(key_file);
        lines << QStringLiteral("Key file: %1 (%2)")
                     .arg(key_file, new_key            ? QStringLiteral("a new key, made by this run")
                                    : digest.isEmpty() ? QStringLiteral("cannot be read")
                                                       : QStringLiteral("SHA-256 %1...")
                                                             .arg(digest.left(16)));
    }
    if (!flash_content.isEmpty()) {
        lines << QStringLiteral("Flash holds: %1").arg(flash_content);
    }
    for (const QString& place : places) {
        lines << QStringLiteral("Address: %1").arg(place);
    }
    if (coverage) {
        lines << QStringLiteral("Partition table: %1").arg(coverage->summary());
        for (const QString& line : coverage->details()) {
            lines << QStringLiteral("  ") + line;
        }
    }
    for (const QString& note : notes) {
        lines << QStringLiteral("Note: %1").arg(note);
    }
    if (!go()) {
        lines << QStringLiteral("Nothing will be done.");
        return lines;
    }
    if (!skip.isEmpty()) {
        lines << QStringLiteral("Skipped: %1").arg(skip);
        return lines;
    }
    lines << QStringLiteral("Steps:");
    int number = 0;
    for (const PlanStep& step : steps) {
        lines << QStringLiteral("  %1. %2").arg(++number).arg(step.title);
        if (!step.condition.isEmpty()) {
            lines << QStringLiteral("     because %1").arg(step.condition);
        }
        if (step.tool) {
            // As the tool of the chosen set will be given it.
            const QStringList linked = linked_args(*step.tool, step.args, baud);
            const QStringList args =
                tools ? spoken_args(*step.tool, tools->dialects[std::size_t(*step.tool)], linked)
                      : linked;
            lines << QStringLiteral("     %1 %2").arg(tool_name(*step.tool),
                                                     args.join(QLatin1Char(' ')));
        }
        for (const EfuseChange& change : step.changes) {
            lines << QStringLiteral("     eFuse %1: %2 -> %3%4")
                         .arg(change.efuse, change.from, change.to,
                              change.effect.isEmpty() ? QString()
                                                      : QStringLiteral(" (%1)").arg(change.effect));
        }
    }
    if (keeps_connection && !(board && board->secure_download)) {
        lines << QStringLiteral("One connection: each run after the first talks to the flasher "
                                "stub the run before it left running (--before no-reset-no-sync; "
                                "esptool runs end with --after no-reset-stub unless they start "
                                "the firmware), except the first esptool run after a burn and "
                                "the first run after the firmware was started, which reset the "
                                "board. The commands above are shown without these options.");
    }
    if (burns()) {
        // The reads the burns bring with them, each for its own reason.
        lines << QStringLiteral("The eFuses are read again just before the first burn (the board "
                                "may have been swapped while the question was open), and after "
                                "the burns whose outcome must be confirmed.");
    }
    return lines;
}

}  // namespace skarvel
