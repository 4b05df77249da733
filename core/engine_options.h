#pragma once

// What the engine functions that talk to a board share: where their log
// goes, the chip, the tool folders from the Settings tab, and the cancel
// request of the running operation.

#include <QString>
#include <memory>

#include "core/log_sink.h"

namespace skarvel {

class BoardLink;
class CancelToken;
struct ToolSet;

struct EngineOptions {
    LogFn log_fn;           // absent: nothing is logged
    QString chip;           // chip id; empty: the default chip
    QString esptool_path;   // custom folder for esptool and espsecure; empty: bundled
    QString espefuse_path;  // custom folder for espefuse; empty: bundled
    // The tool set an operation chose; absent: the folders above, else the
    // bundled tools, in Skarvel's own interpreter.
    std::shared_ptr<const ToolSet> tools;
    const CancelToken* cancel = nullptr;
    // The baud of the serial link, given to every esptool run on the board
    // (the write's and the reads' alike); empty: the tools' default.
    QString baud;
    // The connection to the operation's board, kept across its runs; absent:
    // each run connects anew, as the tools do by default.
    std::shared_ptr<BoardLink> link;
};

inline void log_line(const EngineOptions& options, const QString& line) {
    log_line(options.log_fn, line);
}

// The optional, irreversible protections that may follow a key burn.
struct Protections {
    bool uart_disable = false;  // disable UART download mode
    bool jtag_disable = false;  // disable JTAG
    bool any() const { return uart_disable || jtag_disable; }
};

}  // namespace skarvel
