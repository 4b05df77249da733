#pragma once

// What an operation will do, worked out before it does anything: the
// checks with their verdicts, the board as it was read, and the steps in
// order, each with the exact tool command it runs and the eFuses it
// changes. One plan serves the confirmation, a dry run and the run itself:
// the run executes these steps and no others.

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/board/efuse_state.h"
#include "core/partitions/coverage.h"
#include "core/tools/plan_step.h"
#include "core/tools/tool_set.h"

namespace skarvel {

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
    QString baud;          // the link's baud, given to every esptool run on the board
    bool keeps_connection = false;  // the runs share one connection (BoardLink)
    // The tool set every step runs (chosen by the pre-flight); absent where
    // none was needed or none could be chosen.
    std::shared_ptr<const ToolSet> tools;
    // Where this board's offline copies go, in key-per-board mode: a folder
    // named after its MAC beside each image; empty: beside the image.
    QString copies_subfolder;
    // Generate Key: the boards the ledger records with the key file at the
    // asked path; that file then stays, the new key gets another name, and
    // the question says so.
    int key_in_boards = 0;
    QString kept_key;
    // Burning a key file: the other boards the ledger records with it (by
    // MAC), named in the question; empty: none.
    QStringList key_shared_with;
    QList<PlanCheck> checks;
    QStringList notes;                // what the user should know; no reason to refuse
    std::optional<EfuseState> board;  // as the pre-flight read it
    // What the board's flash holds, where the pre-flight read it back
    // ("firmware that decrypts with key.bin"); empty where it did not.
    QString flash_content;
    // What flash encryption covers of the partition table of the images at
    // hand; absent where no table is at hand, or nothing is encrypted.
    std::optional<TableCoverage> coverage;
    // Where the table puts an image elsewhere than usual, in words.
    QStringList places;
    // The size of the board's flash as it reported it (flash-id), where the
    // pre-flight asked; recorded, since a board in Secure Download Mode
    // can no longer say it.
    std::optional<qint64> flash_bytes;
    // The board's MAC as named, where it showed none (Secure Download Mode):
    // its records are found by it, its stored state is never changed by it.
    QString named_mac;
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
    QStringList refusal() const;  // each a sentence (core/sentence.h)
    bool burns() const;
    bool erases() const;
    // The whole plan as lines: checks, board, steps with commands and eFuse
    // changes.
    QStringList describe() const;
};

}  // namespace skarvel
