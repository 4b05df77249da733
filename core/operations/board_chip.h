#pragma once

// Boards of mixed chips in one run: the chip of each board is found out on
// its port ("auto"), and its images are taken from a build folder that holds
// a folder per chip ("build/esp32s3/", "build/esp32c3/").

#include <QHash>
#include <QString>
#include <optional>

#include "core/engine_options.h"
#include "core/firmware/firmware_set.h"

namespace skarvel {

struct OperationParams;

// The chip selector's word for "the chip each board turns out to be".
inline constexpr char AUTO_CHIP[] = "auto";

// Each chip's images, by chip id.
using FirmwareByChip = QHash<QString, FirmwareSet>;

// The images in `folder`'s folders named after chip ids, each scanned as a
// build folder; chips without such a folder are absent. The scans' lines go
// to `log`.
FirmwareByChip firmware_by_chip(const QString& folder, const LogFn& log = {});

// Gives `params` these four images.
void use_images(OperationParams& params, const FirmwareSet& images);

// The operation's own checks of its parameters (validate_operation), once
// for each chip's images where `per_chip` is not empty; `folder` is the
// firmware folder they came from, named in what is said.
std::optional<QString> validate_per_chip(const QString& operation, const OperationParams& params,
                                         const FirmwareByChip& per_chip,
                                         const QString& folder = {});

// For a board whose chip is to be found out (`params.chip` is AUTO_CHIP):
// asks the board on `params.port` (under the port's lock), then gives
// `params` its chip and, where
// `firmware` is not empty, that chip's images. Empty when done; otherwise
// what stopped it (the board unanswered, a chip without firmware).
QString settle_board_chip(OperationParams& params, const FirmwareByChip& firmware,
                          const EngineOptions& options);

}  // namespace skarvel
