#pragma once

// The command line of pellmark_cli_v3: a sub-command, then options.

#include <QString>
#include <QStringList>
#include <optional>

namespace skarvel::cli {

inline constexpr char PROGRAM[] = "pellmark_cli_v3";

struct Command {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    QString subcommand;  // an operation name, "scan", "status", "ledger" or "tools"
    std::optional<QString> port;  // the last -p given
    QStringList ports;            // every -p given, in order, each once
    std::optional<QString> chip;
    std::optional<QString> key;
    std::optional<QString> bootloader;
    std::optional<QString> partition;
    std::optional<QString> boot_app0;
    std::optional<QString> app;
    std::optional<QString> build_dir;
    std::optional<QString> baud;
    std::optional<QString> tools;  // --tools PATH: the device tool set to run
    std::optional<QString> esptool_dir;
    std::optional<QString> espefuse_dir;
    std::optional<QString> boot_baud;
    std::optional<QString> ledger;         // --ledger URL or SQLite file
    std::optional<QString> key_per_board;  // --key-per-board DIR
    std::optional<QString> mac;            // --mac: the board named, where it shows none
    std::optional<QString> csv;            // ledger export --csv FILE
    bool disable_uart_download = false;
    bool disable_jtag = false;
    bool release = false;  // release mode after the firmware is proven to boot
    bool yes = false;
    bool new_key = false;
    bool no_verify = false;
    bool no_boot_watch = false;
    bool dry_run = false;
    bool watch = false;       // start on every board plugged in until Ctrl+C
    bool shared_key = false;  // one key file burned into several boards, on purpose
    bool update = false;      // boards prepared with other firmware get these images
    bool json = false;        // tools: the list as JSON
    QStringList positionals;
};

struct Parsed {
    std::optional<Command> command;
    QString error;  // a usage error when not empty
};

// Parses the arguments after the program name.
Parsed parse(const QStringList& args);

// The sub-commands: the window's operations, then "scan", "status", "ledger"
// and "tools".
QStringList subcommands();

QString help_text();

}  // namespace skarvel::cli
