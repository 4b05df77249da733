#pragma once

// Encrypting firmware images on the computer with the key file, without a
// board: each into its encrypted copy (".enc.bin" beside the input), for the
// flash address where it will lie. A copy appears only when it is complete,
// and a copy whose new encryption failed is removed: a stale copy must never
// be flashed later as if it were current.

#include <QHash>
#include <QString>
#include <optional>

#include "core/engine_options.h"
#include "core/firmware/firmware_set.h"
#include "core/tools/plan_step.h"
#include "core/tools/process_runner.h"

namespace skarvel {

// Inputs above this size run streamed, so that progress reaches the log.
inline constexpr qint64 STREAM_ENCRYPT_ABOVE = 524288;

// The encryption of one image as a plan step: espsecure writes
// `step.temporary`, which is renamed to `step.path` when complete. An image
// whose length is not a whole number of the chip's encryption blocks (16
// bytes, 32 on the classic ESP32) is first padded with 0xFF into a scratch
// file, as write-flash pads what it encrypts: the copy then holds exactly
// what an on-chip encrypted write leaves in flash.
// `output_path` empty: the input's encrypted-copy name.
PlanStep encrypt_step(const QString& chip, const QString& key_file, const FlashImage& image,
                      const QString& output_path = {});

// Runs an encryption step; true when the copy is in place. `done`: the
// outcome of its espsecure run where encrypt_together() ran it already
// (its input padded then).
bool run_encrypt_step(const PlanStep& step, const EngineOptions& options,
                      const RunOutcome* done = nullptr);

// Runs the espsecure runs of several encryption steps in one start of it,
// where the tools allow (tool_batch_command) and the images are small
// enough not to need their output streamed: the outcome of each step it
// ran, by its index in `steps`, each input padded first. A step it left out
// (too large, its padding failed, tools that take one run a start) is run
// by run_encrypt_step alone.
QHash<qsizetype, RunOutcome> encrypt_together(const QList<PlanStep>& steps,
                                              const EngineOptions& options);

// The output path on success; absent on failure (logged). `output_path`
// empty: the input's encrypted-copy name.
std::optional<QString> encrypt_file(const QString& key_file, const QString& input_path,
                                    quint32 address, const EngineOptions& options,
                                    const QString& output_path = {});

// espsecure's arguments for encrypting `input` for `address` into `output`.
QStringList encrypt_args(const QString& chip, const QString& key_file, quint32 address,
                         const QString& input, const QString& output);

// The same for `command` (encrypt-flash-data or decrypt-flash-data).
QStringList flash_data_args(const QString& command, const QString& chip, const QString& key_file,
                            quint32 address, const QString& input, const QString& output);

int _encrypt_timeout_seconds(const QString& input_path);

// The flash address a copy was encrypted for, kept beside it in
// "<copy>.address" (the copy itself must stay the flash's exact bytes): a
// copy made for one partition table is never written at another table's
// offsets. Absent where nothing was kept (copies made before this was) or
// it does not read as an address.
std::optional<quint32> copy_address(const QString& copy_path);
// That the copy was made for another address than `address`, in words;
// empty where it was made for this one, or nothing says where. Only the
// wording of a copy that fails to decrypt there: decrypting is the proof.
QString copy_address_problem(const QString& copy_path, quint32 address);

// The chip's encryption block: 32 bytes on the classic ESP32, 16 elsewhere.
int encryption_block(const QString& chip);

// Writes `input` padded with 0xFF to a whole number of `block` bytes to
// `output`. Empty when done; else why not (a partial output is removed).
QString write_padded(const QString& input, const QString& output, int block);

}  // namespace skarvel
