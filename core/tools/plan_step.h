#pragma once

// One step of a plan: what it does in words, and where it runs a tool, the
// exact command it runs and the eFuses it changes. The rooms that build
// steps (the burns, the writes, their proof) need only this; the whole plan
// is the operations'.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/flash_image.h"
#include "core/tools/tool_run.h"

namespace skarvel {

enum class StepKind {
    GenerateKey,   // a new key file at `path`
    BurnKey,       // the key into the key block (with its purpose and protections)
    BurnConfig,    // classic ESP32: FLASH_CRYPT_CONFIG to 0xF
    BurnCounter,   // the crypt counter: flash encryption on
    BurnJtag,      // optional protection
    BurnDownload,  // optional protection, always the last burn
    BurnRelease,   // release mode: the counter to its maximum and the release eFuses
    ProtectRelease,       // release mode: the write-protects, after every other burn
    BurnSecureDownload,   // release mode: Secure Download Mode, the last burn
    EncryptCopy,   // an offline .enc.bin copy of one image
    WriteFlash,    // one write-flash run
    VerifyFlash,   // the written images against the ciphertext the key gives
    Restart,       // the board out of its bootloader into its firmware
    WatchBoot,     // its serial port read for the first boot
    ReadChip,      // chip-id
    ReadFlashSize, // flash-id: the size of the board's flash
    DetectChip,    // chip-id with the chip found out by esptool
    EraseFlash,    // the whole flash erased
    ReadState,     // the eFuse state, shown
};

bool is_burn(StepKind kind);
// The key, configuration and counter burns: once one has started, the
// others that follow it run even when the operation is cancelled.
bool is_mandatory_burn(StepKind kind);

struct EfuseChange {
    QString efuse;
    QString from;
    QString to;
    QString effect = {};  // what it takes away, where the step says it itself
};

struct PlanStep {
    PlanStep(StepKind kind_, QString title_) : kind(kind_), title(std::move(title_)) {}

    StepKind kind;
    QString title;  // what it does, in words
    std::optional<Tool> tool;
    QStringList args;  // exactly what the tool is given (file paths, never key bytes)
    QList<EfuseChange> changes;
    QString condition;  // why this step is in the plan, where the board decided it
    QString section;  // a heading logged before this step ("STEP 2/4: ...")
    int stage = 0;    // the stage this step begins (2 for "STEP 2/4"); 0: none begins here
    QString path;               // GenerateKey: the key; EncryptCopy: the finished copy
    QString temporary;          // EncryptCopy: where espsecure writes before the rename
    QString padded;             // EncryptCopy: the input padded to whole blocks, when it is not
    QList<FlashImage> images;   // WriteFlash, VerifyFlash, EncryptCopy (one)
    qint64 bytes = 0;           // data moved over the serial line, for time limits
    // WriteFlash: esptool checks what it wrote by its own hash ("Hash of data
    // verified." once per image); a write without that proof failed.
    bool hash_checked = false;
};

// A read of the board's eFuse state as a step, with why it is there.
PlanStep read_state_step(const QString& reason);

}  // namespace skarvel
