#pragma once

// Writing firmware images to a board in one esptool write-flash run: as
// plaintext (a boot test), as pre-encrypted copies, or as plaintext that the
// chip encrypts while it is written.

#include <QList>
#include <QString>

#include "core/engine_options.h"
#include "core/firmware/firmware_set.h"
#include "core/tools/plan_step.h"

namespace skarvel {

enum class WriteMode { Plain, PreEncrypted, EncryptOnChip };

struct WriteRequest {
    WriteMode mode = WriteMode::Plain;
    QList<FlashImage> images;
    QString baud;  // empty: DEFAULT_FLASH_BAUD
    // Restart the board into its firmware after the write (`--after
    // hard-reset`). Left false, the chip stays in its bootloader, so that
    // what was written is proven before the board runs it.
    bool restart = false;
    // Secure Download Mode only: the flash's size for the ROM, which takes
    // 2 MB unless told ("4MB"). Elsewhere the bootloader's header is kept
    // as built: a size given would make esptool rewrite it.
    QString flash_size;
};

// The write as a plan step. Encrypted writes (on the chip or pre-encrypted)
// keep the bootloader header's flash settings as they are (`keep`): a
// rewritten header is no longer what was encrypted, or what is verified.
PlanStep write_step(const QString& chip, const QString& port, const WriteRequest& request);

// Restarting a board left in its bootloader: esptool connects, reads the
// MAC and resets the chip into its firmware (`--after hard-reset`).
// In Secure Download Mode the ROM takes no read-mac: get-security-info,
// which it does take, carries the reset instead.
PlanStep restart_step(const QString& chip, const QString& port, bool secure_download = false);

// Runs a write step, streamed, with a time limit from the bytes to move and
// the baud rate and a limit on silence. Logs the images first.
RunOutcome run_write(const PlanStep& step, const EngineOptions& options);

// Seconds a write of `bytes` may take at `baud`: twice the time the bits
// need on the line, plus two minutes for connecting and erasing.
int write_timeout_seconds(qint64 bytes, const QString& baud);

// Why a baud rate text is not one the tools take; empty when it is.
QString baud_problem(const QString& baud);

}  // namespace skarvel
