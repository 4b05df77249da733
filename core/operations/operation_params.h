#pragma once

// The parameter record of one operation. The window (and the command-line
// front end) fill it; the operation handlers in this folder read it. The
// operation table, its handlers and the rules that decide whether an
// operation may start live beside it, free of widgets, so that every front
// end runs exactly the same operations.

#include <QString>

namespace skarvel {

struct OperationParams {
    QString key_file;
    // A key per board: the folder of key files named after each board's MAC
    // ("4827E2123456.bin"), the key picked (or made) from the board itself.
    // Empty: the one key file `key_file` for every board.
    QString key_per_board;
    QString port;
    QString chip;  // empty when no chip is selected
    QString bootloader;
    QString partition;
    QString boot_app0;
    QString app;
    QString baud;
    // The device tools: a set chosen in Settings or with --tools (a folder
    // of packages, an interpreter, a virtual environment or a folder of
    // executables); else the tool folders of Settings; else the best set
    // found on the system.
    QString tools;
    QString esptool_path;
    QString espefuse_path;
    bool uart_disable = false;
    bool jtag_disable = false;
    // Release mode after development mode: once the firmware is verified
    // and seen to boot, the chip's release set is burned, Secure Download
    // Mode last (see core/chip_release.h). Off: development mode, as ever.
    bool release = false;
    // "full" may make a new key when none is at `key_file` (the front end has
    // said so to the user: the confirmation names the new file, or the
    // command line was given --new-key). Without it a missing key refuses.
    bool new_key = false;
    // Writes to a board whose flash cannot be read back (Secure Download
    // Mode) go ahead unverified; without it they are refused, or asked about.
    bool no_verify = false;
    // A key file the ledger records in other boards may be burned into this
    // one too; without it that is refused, or asked about.
    bool shared_key = false;
    // The first boot is watched after every write that restarts the board.
    bool boot_watch = true;
    QString boot_baud;  // the boot log's baud rate; empty: as the chip prints it
    // Boards in numbers: a board the ledger knows as prepared with these very
    // images is skipped, and one prepared with other firmware is refused
    // unless `update_prepared` lets this firmware replace it.
    bool skip_prepared = false;
    // The board named by its MAC, for a board in Secure Download Mode, which
    // shows none: its key per board and its records are found by it. A MAC
    // named is never taken for one read.
    QString board_mac;
    bool update_prepared = false;
};

}  // namespace skarvel
