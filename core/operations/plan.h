#pragma once

// What an operation will do, worked out before it does anything: the
// checks with their verdicts, the board as it was read, and the steps in
// order, each with the exact tool command it runs and the eFuses it
// changes. One plan serves the confirmation, a dry run and the run itself:
// the run executes these steps and no others.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/board/efuse_state.h"
#include "core/firmware/firmware_set.h"
#include "core/tools/tool_run.h"

namespace skarvel {

enum class StepKind {
    GenerateKey,   // a new key file at `path`
    BurnKey,       // the key into the key block (with its purpose and protections)
    BurnConfig,    // classic ESP32: FLASH_CRYPT_CONFIG to 0xF
    BurnCounter,   // the crypt counter: flash encryption on
    BurnJtag,      // optional protection
    BurnDownload,  // optional protection, always the last burn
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

struct PlanCheck {
    QString name;
    bool passed = true;
    QString detail;
};

struct Plan {
    QString operation;
    int stages = 0;  // the stages its steps are logged in ("STEP 2/4"); 0: none
    QString port;
    QString chip;
    QString key_file;  // the key the steps use; empty when none is used
    bool new_key = false;
    QString tool_version;  // the device tools' version, where they were asked
    // Where this board's offline copies go, in key-per-board mode: a folder
    // named after its MAC beside each image; empty: beside the image.
    QString copies_subfolder;
    // Generate Key: the boards the ledger records with the key file at the
    // asked path; that file then stays, the new key gets another name, and
    // the question says so.
    int key_in_boards = 0;
    QString kept_key;
    QList<PlanCheck> checks;
    QStringList notes;                // what the user should know; no reason to refuse
    std::optional<EfuseState> board;  // as the pre-flight read it
    // What the board's flash holds, where the pre-flight read it back
    // ("firmware that decrypts with key.bin"); empty where it did not.
    QString flash_content;
    // The writes cannot be verified (Secure Download Mode): they run only
    // when that was accepted (--no-verify, or in the confirmation), and the
    // result says "written, NOT verified".
    bool unverified = false;
    // Nothing to do, and why ("board ... was prepared with this firmware"):
    // the run ends at once, successfully.
    QString skip;
    QList<PlanStep> steps;

    bool go() const;
    // The details of the checks that failed.
    QStringList refusal() const;
    bool burns() const;
    bool erases() const;
    // The whole plan as lines: checks, board, steps with commands and eFuse
    // changes.
    QStringList describe() const;
};

}  // namespace skarvel
