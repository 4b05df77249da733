#pragma once

#include <QString>

#include "core/engine_options.h"

namespace skarvel {

// Reads the chip once (esptool chip-id, without resetting it) and logs the
// flash memory map of the selected chip. True when the chip was read.
bool read_chip_info(const QString& port, const EngineOptions& options);

}  // namespace skarvel
