#pragma once

// Erasing a board's whole flash, and the proof that it was erased.

#include <QString>

#include "core/engine_options.h"
#include "core/tools/plan_step.h"

namespace skarvel {

// The erase-flash run. esptool resets the board afterwards as usual: with
// nothing left to boot, it waits in the ROM's download mode.
PlanStep erase_flash_step(const QString& chip, const QString& port);

// Erases and then reads back where the bootloader, the partition table and
// the application start: all of it must be 0xFF. Empty when the flash is
// erased; else what went wrong, saying whether the erase itself ran.
QString run_erase_flash(const PlanStep& step, const QString& port, const EngineOptions& options);

}  // namespace skarvel
