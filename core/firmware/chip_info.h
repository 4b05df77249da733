#pragma once

#include <QString>
#include <optional>

#include "core/engine_options.h"
#include "core/tools/plan_step.h"

namespace skarvel {

// The chip-id run (without resetting the chip) as a plan step.
PlanStep chip_info_step(const QString& chip, const QString& port);

// Reads the chip once and, when it answered, logs the flash memory map of
// the selected chip. Empty only when the tool succeeded: a chip that printed
// its type and then failed (the wrong chip, a lost connection) was not read,
// and the text says why, with the next step where there is one.
QString run_chip_info(const PlanStep& step, const EngineOptions& options);
QString read_chip_info(const QString& port, const EngineOptions& options);

// The flash-id run (without resetting the chip) as a plan step.
PlanStep flash_id_step(const QString& chip, const QString& port);

// Runs it: the size the board reports, absent where it says "Unknown";
// `failure` says why when the tool did not succeed. `description`, where
// given, takes the "Chip type:" text.
std::optional<qint64> run_flash_id(const PlanStep& step, const EngineOptions& options,
                                   QString* failure, QString* description = nullptr);

// The chip-id run that lets esptool find out which chip is on the port
// (`--chip auto`), without resetting it afterwards.
PlanStep detect_chip_step(const QString& port);

// What the board on a port said it is.
struct DetectedChip {
    QString id;           // its profile's id ("esp32c3"); empty when not found out
    QString name;         // as esptool names it ("ESP32-C3")
    QString description;  // "ESP32-C3 (QFN32) (revision v0.4)", from "Chip type:" or "Chip is"
    QString mac;          // the base MAC; empty in Secure Download Mode
    QString failure;      // why `id` is empty
};
DetectedChip run_detect_chip(const PlanStep& step, const EngineOptions& options);

// What a successful `--chip auto chip-id` printed, in either version's
// words (outside input: fuzzed with the other readers of connect lines).
DetectedChip read_detected_chip(const QString& output);

}  // namespace skarvel
