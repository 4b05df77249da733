#include "app/cli/cli_options.h"

#include "core/constants.h"
#include "core/operations/operation.h"

namespace skarvel::cli {

namespace {

// One option that takes a value. The member pointer lets parse store into any of these fields with
// the same line of code, and the optional keeps "not given" apart from "given as empty".
struct ValueOption {
    const char* short_name;  // nullptr: none
    const char* long_name;
    std::optional<QString> Command::*field;
};

const ValueOption VALUE_OPTIONS[] = {
    {"-p", "--port", &Command::port},
    {nullptr, "--chip", &Command::chip},
    {"-k", "--key", &Command::key},
    {"-b", "--bootloader", &Command::bootloader},
    {nullptr, "--partition", &Command::partition},
    {nullptr, "--boot-app0", &Command::boot_app0},
    {"-a", "--app", &Command::app},
    {nullptr, "--build-dir", &Command::build_dir},
    {nullptr, "--baud", &Command::baud},
    {nullptr, "--tools", &Command::tools},
    {nullptr, "--esptool-dir", &Command::esptool_dir},
    {nullptr, "--espefuse-dir", &Command::espefuse_dir},
    {nullptr, "--boot-baud", &Command::boot_baud},
    {nullptr, "--ledger", &Command::ledger},
    {nullptr, "--key-per-board", &Command::key_per_board},
    {nullptr, "--mac", &Command::mac},
    {nullptr, "--csv", &Command::csv},
};

// One option that is either present or not. parse can only set the member to true, so giving a
// flag twice changes nothing and no argument turns it off again.
struct FlagOption {
    const char* short_name;
    const char* long_name;
    bool Command::*field;
};

const FlagOption FLAG_OPTIONS[] = {
    {nullptr, "--disable-uart-download", &Command::disable_uart_download},
    {nullptr, "--disable-jtag", &Command::disable_jtag},
    {nullptr, "--release", &Command::release},
    {"-y", "--yes", &Command::yes},
    {nullptr, "--new-key", &Command::new_key},
    {nullptr, "--no-verify", &Command::no_verify},
    {nullptr, "--no-boot-watch", &Command::no_boot_watch},
    {nullptr, "--dry-run", &Command::dry_run},
    {nullptr, "--watch", &Command::watch},
    {nullptr, "--shared-key", &Command::shared_key},
    {nullptr, "--update", &Command::update},
    {nullptr, "--json", &Command::json},
};

// Matches the whole name with its case. Shortened names, joined flags such as -yp and a value
// stuck to its letter such as -pCOM3 match nothing and end as unknown options.
bool is(const QString& arg, const char* short_name, const char* long_name) {
    return (short_name != nullptr && arg == QLatin1String(short_name)) ||
           arg == QLatin1String(long_name);
}

QString try_help() {
    return QStringLiteral("Run '%1 --help' for the sub-commands and options.")
        .arg(QLatin1String(PROGRAM));
}

}  // namespace

QStringList subcommands() {
    return operation_names() << QStringLiteral("scan") << QStringLiteral("status")
                             << QStringLiteral("ledger") << QStringLiteral("tools");
}

// Takes the arguments without the program's name, since the first plain word is read as the
// sub-command. The result is either a command with an empty message or no command with the reason;
// the first mistake found ends the parse.
Parsed parse(const QStringList& args) {
    Command command;
    if (args.isEmpty()) {
        return {std::nullopt, QStringLiteral("No sub-command given. ") + try_help()};
    }
    qsizetype i = 0;
    for (; i < args.size(); ++i) {
        const QString& arg = args[i];
        // Answers at once, with no sub-command needed and nothing after it read: "--help --bogus"
        // shows the help, while "--bogus --help" stops at the unknown option. After an option that
        // needs a value it is taken as that value and never gets here.
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            command.action = Command::Action::Help;
            return {command, {}};
        }
        if (arg == QLatin1String("--version")) {
            command.action = Command::Action::Version;
            return {command, {}};
        }
        // The first word without a dash is the sub-command, wherever it stands. Options may come
        // before it: in "-p COM3 flash" the port option has already used up COM3, so flash is the
        // first plain word seen here.
        if (command.subcommand.isEmpty() && !arg.startsWith(QLatin1Char('-'))) {
            if (!subcommands().contains(arg)) {
                return {std::nullopt,
                        QStringLiteral("Unknown sub-command '%1'. ").arg(arg) + try_help()};
            }
            command.subcommand = arg;
            continue;
        }
        // Later plain words are collected now and counted after the loop, when the sub-command
        // that decides how many are allowed is known. A lone "-" counts as a word, not as an
        // option.
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            command.positionals << arg;
            continue;
        }
        // "--option=value" as well as "--option value".
        QString name = arg;
        std::optional<QString> inline_value;
        // Only long options are split. "-k=key.bin" keeps its equals sign, matches no name and is
        // reported as unknown.
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            name = arg.section(QLatin1Char('='), 0, 0);
            // Takes everything after the first equals sign, so "--build-dir=out=1" gives the value
            // "out=1". "--key=" gives an empty value that still counts as given, so the next
            // argument is not used up.
            inline_value = arg.section(QLatin1Char('='), 1);
        }
        bool known = false;
        for (const ValueOption& option : VALUE_OPTIONS) {
            if (!is(name, option.short_name, option.long_name)) {
                continue;
            }
            known = true;
            // Without an inline value the next argument is taken as it stands, even when it begins
            // with a dash; it is an error only when the arguments have run out.
            if (!inline_value) {
                if (i + 1 >= args.size()) {
                    return {std::nullopt, QStringLiteral("Option %1 needs a value.").arg(name)};
                }
                // Stepping i here keeps the outer loop from reading the value again as a word or
                // an option of its own.
                inline_value = args[++i];
            }
            // A repeated option overwrites its earlier value, so the last one counts.
            command.*(option.field) = *inline_value;
            // The port is the exception: every different one is also kept, trimmed and in the
            // order given. "-p COM3 -p COM4 -p COM3" leaves port as COM3 and ports as COM3, COM4.
            // is_batch counts this list, so a repeat does not turn a single board into a batch.
            if (option.field == &Command::port && !command.ports.contains(inline_value->trimmed())) {
                command.ports << inline_value->trimmed();
            }
        }
        // Runs for value options too, and matches nothing then, as the two tables share no name.
        for (const FlagOption& option : FLAG_OPTIONS) {
            if (is(name, option.short_name, option.long_name)) {
                // "--yes=no" is refused here; otherwise the flag would be set whatever the text
                // after the equals sign said.
                if (inline_value) {
                    return {std::nullopt, QStringLiteral("Option %1 takes no value.").arg(name)};
                }
                known = true;
                command.*(option.field) = true;
            }
        }
        // Reports the argument as typed, with any "=value" part, because neither table knew the
        // name.
        if (!known) {
            return {std::nullopt, QStringLiteral("Unknown option '%1'. ").arg(arg) + try_help()};
        }
    }
    // Reached when the arguments were options alone, such as "--dry-run"; the empty argument list
    // was answered at the top.
    if (command.subcommand.isEmpty()) {
        return {std::nullopt, QStringLiteral("No sub-command given. ") + try_help()};
    }
    // A rebuild takes any number of logs, so its limit below is simply the number of words given
    // and the check cannot fail.
    const bool logs = command.subcommand == QLatin1String("ledger") &&
                      command.positionals.value(0) == QLatin1String("rebuild");
    // The counts include the ledger's action word: "ledger show MAC" has two positionals, "show"
    // and the MAC. scan may have its folder, and every other sub-command takes its input through
    // options alone.
    const int allowed = logs                                              ? int(command.positionals.size())
                        : command.subcommand == QLatin1String("ledger") ? 2
                        : command.subcommand == QLatin1String("scan") ? 1
                                                                       : 0;
    // Names the first word too many, which sits at index allowed: for "scan build extra" the limit
    // is 1 and at(1) is "extra"; for "flash app.bin" the limit is 0 and at(0) is "app.bin".
    if (command.positionals.size() > allowed) {
        return {std::nullopt, QStringLiteral("Unexpected argument '%1'. ")
                                      .arg(command.positionals.at(allowed)) +
                                  try_help()};
    }
    return {command, {}};
}

QString help_text() {
    return QStringLiteral(
               "Usage: %1 <sub-command> [options]\n"
               "\n"
               "Everything Skarvel does, without a window: for scripts, build servers and\n"
               "production benches. Log lines go to standard output as they happen; the last\n"
               "line tells the outcome. Exit status: 0 success, 1 the operation failed,\n"
               "2 a usage error or a refused confirmation.\n"
               "\n"
               "Sub-commands:\n"
               "  generate_key   Create a new 256-bit key file (default: %2)\n"
               "                   %1 generate_key -k keys/board7.bin\n"
               "  burn_key       Burn the key into the chip's eFuses and switch flash encryption "
               "on\n"
               "                   %1 burn_key -p /dev/ttyUSB0 --chip esp32s3 -k key.bin\n"
               "  encrypt        Encrypt the firmware images offline into .enc.bin copies\n"
               "                   %1 encrypt --chip esp32s3 -k key.bin --build-dir build\n"
               "  flash          Flash the pre-encrypted .enc.bin copies\n"
               "                   %1 flash -p COM3 --chip esp32s3 -k key.bin --build-dir build\n"
               "  flash_plain    Flash plaintext firmware to check that it boots\n"
               "                   %1 flash_plain -p COM3 --chip esp32s3 -a build/Sketch.ino.bin\n"
               "  encrypt_flash  Flash plaintext that the chip encrypts (burns the key if needed)\n"
               "                   %1 encrypt_flash -p COM3 --chip esp32s3 -k key.bin -a app.bin\n"
               "  full           Key, burn, offline copies and on-chip encrypted flash in one "
               "run.\n"
               "                 Without a key file at the key path it stops, unless --new-key\n"
               "                 asks for a new key to be made at that path.\n"
               "                   %1 full -p COM3 --chip esp32s3 -k key.bin -a app.bin --new-key\n"
               "  release        Put a board prepared in development mode into release mode: its\n"
               "                 flash is verified against the images and key, its boot watched,\n"
               "                 then the release eFuses burned, Secure Download Mode last\n"
               "                   %1 release -p COM3 --chip esp32s3 -k key.bin --build-dir build\n"
               "  chip_info      Read the chip and print its flash memory map\n"
               "                   %1 chip_info -p /dev/ttyUSB0 --chip esp32c3\n"
               "  detect_chip    Ask the board which chip it is (no --chip needed)\n"
               "                   %1 detect_chip -p /dev/ttyUSB0\n"
               "  erase_flash    Erase the board's whole flash (refused with encryption on)\n"
               "                   %1 erase_flash -p /dev/ttyUSB0 --chip esp32c3\n"
               "  scan           Show the four images an Arduino build folder holds\n"
               "                   %1 scan build\n"
               "  status         Show the chip's key, flash encryption, protections and\n"
               "                 plaintext reflashes left, and a burn left half-done\n"
               "                   %1 status -p COM3 --chip esp32s3\n"
               "  tools          List the device tool sets found (where, version, form, and\n"
               "                 why one cannot serve), * marking the set operations run;\n"
               "                 --json for the same as JSON; exit status 1 when none can\n"
               "                   %1 tools --json\n"
               "  ledger list [FILTER]      The boards the device ledger knows, newest first\n"
               "  ledger show MAC           One board and every operation on it\n"
               "  ledger export --csv FILE  Every board as CSV\n"
               "  ledger backup-keys DIR    Copy the key files the ledger knows on this\n"
               "                            station, with a manifest of SHA-256s, and verify\n"
               "  ledger release MAC        Give up a claim that a station left on a board\n"
               "  ledger replay             Put the records of this station's record log that\n"
               "                            the ledger lacks into it (also done at every start)\n"
               "  ledger rebuild [LOG...]   Make the ledger in use anew (a new SQLite file,\n"
               "                            or an empty PostgreSQL database) from this\n"
               "                            station's record log, or from the logs named\n"
               "                            (several stations' logs, merged)\n"
               "\n"
               "Options:\n"
               "  -p, --port PORT           serial port (COM3, /dev/ttyUSB0, ...); given more\n"
               "                            than once, the operation runs on every board at\n"
               "                            once, each log line with its port in front, and a\n"
               "                            table of the boards at the end (exit status 0 only\n"
               "                            when every board succeeded)\n"
               "      --watch               also start the operation on every board plugged\n"
               "                            in while it runs, until Ctrl+C\n"
               "      --shared-key          burn the key file (-k) although the ledger records\n"
               "                            it in other boards; without it such a burn is\n"
               "                            refused, and several boards need --key-per-board\n"
               "      --update              several boards: a board the ledger knows as\n"
               "                            prepared with other firmware gets these images\n"
               "                            (without it, it is refused; one prepared with\n"
               "                            these very images is skipped either way)\n"
               "      --chip CHIP           esp32, esp32s2, esp32s3, esp32c2, esp32c3, esp32c6,\n"
               "                            esp32h2, esp32p4 (default: %3); with several\n"
               "                            boards also auto: each board's chip is found out,\n"
               "                            its images taken from DIR/<chip> of --build-dir\n"
               "  -k, --key FILE            key file (default: %2)\n"
               "  -b, --bootloader FILE     bootloader image\n"
               "      --partition FILE      partition table image\n"
               "      --boot-app0 FILE      OTA data image (boot_app0.bin)\n"
               "  -a, --app FILE            application image; given alone, the other images\n"
               "                            are taken from a scan of its folder\n"
               "      --build-dir DIR       take the images from a scan of an Arduino build\n"
               "                            folder (images given as options win)\n"
               "      --baud RATE           flash baud rate (default: %4)\n"
               "      --tools PATH          the device tools to run: a Python environment (or\n"
               "                            its interpreter), a folder of the tools' packages,\n"
               "                            or a folder of their programs (default: the best\n"
               "                            set found: Skarvel's own, a virtual environment,\n"
               "                            pipx, uv, ESP-IDF, PlatformIO, the Arduino core,\n"
               "                            PATH; see the tools sub-command)\n"
               "      --esptool-dir DIR     folder of the esptool and espsecure packages\n"
               "      --espefuse-dir DIR    folder of the espefuse package\n"
               "      --disable-uart-download  after the key burn, disable UART download mode\n"
               "                            for good (the board can then never be flashed over\n"
               "                            its serial port again)\n"
               "      --disable-jtag        after the key burn, disable JTAG for good\n"
               "      --release             encrypt_flash, full: release mode once the\n"
               "                            firmware is verified and seen to boot (the\n"
               "                            counter to its maximum, encrypted download, the\n"
               "                            download caches, JTAG and direct boot off, their\n"
               "                            write-protects, Secure Download Mode last): the\n"
               "                            board then takes only images encrypted with its\n"
               "                            key (Flash Encrypted)\n"
               "  -y, --yes                 answer yes to the question before eFuse burns\n"
               "                            and erases\n"
               "                            (needed when standard input is not a terminal)\n"
               "      --new-key             full: make a new key at the key path when there\n"
               "                            is no key file there yet\n"
               "      --no-verify           write to a board in Secure Download Mode, where\n"
               "                            nothing written can be read back: the result says\n"
               "                            \"written, NOT verified\"\n"
               "      --no-boot-watch       do not read the serial port for the first boot\n"
               "                            after a write (protections then cannot be burned\n"
               "                            in the same run)\n"
               "      --boot-baud RATE      the boot log's baud rate (default: 115200; 74880\n"
               "                            for an ESP32-C2 with a 26 MHz crystal)\n"
               "      --mac MAC             the board's MAC, for a board in Secure Download\n"
               "                            Mode, which shows none: its key per board and its\n"
               "                            recorded flash size are found by it\n"
               "      --key-per-board DIR   a key per board: the key file DIR/<MAC>.bin, made\n"
               "                            for a blank chip, picked for one that has a key\n"
               "      --ledger URL          the device ledger: postgresql://user@host/db (the\n"
               "                            password from ~/.pgpass or PGPASSWORD) or a SQLite\n"
               "                            file (default: SKARVEL_LEDGER, else this station's\n"
               "                            file %5)\n"
               "      --dry-run             check everything and show the plan (each step with\n"
               "                            its command line, every eFuse that would change)\n"
               "                            without writing anything: exit 0 when it would go\n"
               "                            ahead, 1 with the reason when it would be refused\n"
               "  -h, --help                this text\n"
               "      --version             the version\n"
               "\n"
               "Every operation checks everything it can (images, key, tools, the board's\n"
               "eFuses) before its first irreversible step; a failed check burns nothing.\n"
               "Operations that can burn eFuses (burn_key, encrypt_flash, full) then ask, naming\n"
               "each eFuse that will change; eFuse burns cannot be undone. Every encrypted\n"
               "write is verified against the key file before the board restarts, and the\n"
               "first boot is watched. encrypt_flash and full disable UART download mode and\n"
               "JTAG only after the board was seen to boot; burn_key disables UART download\n"
               "mode only over firmware that decrypts with the key file. Ctrl+C (or a\n"
               "hang-up or termination) stops the running tool and starts no further step,\n"
               "but an eFuse burn in progress, and the burns that must follow it, always\n"
               "finish first. The window's saved settings are not read: the same command does\n"
               "the same on every machine.\n"
               "\n"
               "Every operation on a board is recorded in the device ledger: the board (by\n"
               "its MAC), the key's SHA-256 and where its file is, the images written with\n"
               "their SHA-256s, the eFuse state before and after a burn; never key bytes.\n"
               "A burn starts only once the ledger can take its record. Every record goes\n"
               "first into this station's record log (SKARVEL_RECORD_LOG, else\n"
               "%6),\n"
               "from which the ledger takes what it lacks and can be rebuilt.\n")
        .arg(QLatin1String(PROGRAM), QStringLiteral("~/Documents/Skarvel/flash_encryption_key.bin"),
             DEFAULT_CHIP, QString::number(DEFAULT_FLASH_BAUD),
             QStringLiteral("~/.local/share/Skarvel/Skarvel/ledger.sqlite"),
             QStringLiteral("~/.local/share/Skarvel/Skarvel/station-records.jsonl"));
}

}  // namespace skarvel::cli
