#pragma once

// Encrypting firmware images on the computer with the key file, without a
// board: each into its encrypted copy (".enc.bin" beside the input), for the
// flash address where it will lie.

#include <QString>
#include <optional>

#include "core/engine_options.h"
#include "core/firmware_set.h"

namespace skarvel {

// Inputs above this size run streamed, so that progress reaches the log.
inline constexpr qint64 STREAM_ENCRYPT_ABOVE = 524288;

// The output path on success; absent on failure. `output_path` empty: the
// input's encrypted-copy name.
std::optional<QString> encrypt_file(const QString& key_file, const QString& input_path,
                                    quint32 address, const EngineOptions& options,
                                    const QString& output_path = {});

// Encrypts the images of the set that are given; returns how many copies
// were made (0 to 4).
int encrypt_bins(const QString& key_file, const FirmwareSet& set, const EngineOptions& options);

int _encrypt_timeout_seconds(const QString& input_path);

}  // namespace skarvel
