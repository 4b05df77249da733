#pragma once

#include <QString>

#include "core/engine_options.h"
#include "core/plan.h"

namespace skarvel {

// The chip-id run (without resetting the chip) as a plan step.
PlanStep chip_info_step(const QString& chip, const QString& port);

// Reads the chip once and, when it answered, logs the flash memory map of
// the selected chip. Empty only when the tool succeeded: a chip that printed
// its type and then failed (the wrong chip, a lost connection) was not read,
// and the text says why, with the next step where there is one.
QString run_chip_info(const PlanStep& step, const EngineOptions& options);
QString read_chip_info(const QString& port, const EngineOptions& options);

}  // namespace skarvel
