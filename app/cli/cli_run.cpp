#include "app/cli/cli_run.h"

#include "app/cli/cli_batch.h"
#include "app/cli/cli_ledger.h"
#include "app/cli/cli_tools.h"
#include "app/cli/cli_progress.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <string>

#include "core/cancel_token.h"
#include "core/clock.h"
#include "core/constants.h"
#include "core/sentence.h"
#include "core/board/efuse_state.h"
#include "core/errors.h"
#include "core/firmware/firmware_set.h"
#include "core/board/key_files.h"
#include "core/tools/launch_config.h"
#include "core/operations/operation.h"
#include "core/operations/preflight.h"
#include "core/operations/validation.h"
#include "core/tools/board_link.h"
#include "core/tools/port_lock.h"
#include "ledger/ledger_session.h"
#include "serial/boot_listener.h"

#ifdef Q_OS_WIN
#include <io.h>
// The Windows runtime has these two under names with an underscore; the defines let the code below
// use one spelling on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace skarvel::cli {

namespace {

// The progress line of the running operation, where there is one.
TerminalProgress* live_progress = nullptr;

// A stamped log line, as the window shows it.
void stamped(const QString& line) {
    // Outside a single operation there is no progress line to step around, as in status(), so the
    // line goes straight to standard output.
    if (live_progress != nullptr) {
        live_progress->log(stamped_line(line));
    } else {
        out(stamped_line(line));
    }
}

// The width of the terminal on standard error; 0 where it is not one.
int terminal_columns() {
#ifdef Q_OS_UNIX
    winsize size{};
    // A failed call leaves the result at 0, which TerminalProgress takes as an unknown width: the
    // progress line is then not shortened.
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
#endif
    return 0;
}

// Writes the bytes without adding a newline. The flush keeps log and progress in the order they
// were written when both streams lead to the same terminal.
void write_to(std::FILE* stream, const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// What to do about a failed start rule.
QString next_step(const QString& message) {
    // The hints hang on the wording of messages made elsewhere: if a message is reworded there,
    // its hint silently disappears here. The first match wins.
    if (message.startsWith(QLatin1String("All four binaries"))) {
        return QStringLiteral(
            "Give the images with -b, --partition, --boot-app0 and -a, or all "
            "four at once with --build-dir DIR.");
    }
    // Stands before the broader "key file" test, which would answer first for a message that holds
    // both phrases and would leave out --new-key.
    if (message.contains(QLatin1String("a new key is made there only when asked for"))) {
        return QStringLiteral("Check the key path; to make a new key there, add --new-key.");
    }
    if (message.contains(QLatin1String("key file"), Qt::CaseInsensitive)) {
        return QStringLiteral("Give the key file with -k FILE (generate_key makes one).");
    }
    if (message.contains(QLatin1String("serial port"))) {
        return QStringLiteral("Give the port with -p PORT.");
    }
    if (message.startsWith(QLatin1String("Missing encrypted file"))) {
        return QStringLiteral("Make the copies first: %1 encrypt -k KEY ...")
            .arg(QLatin1String(PROGRAM));
    }
    return {};
}

// Each line of a message gets its own "error:" prefix, but the hint is looked up once, for the
// whole message. Callers can return the result directly as the exit status.
int usage_error(const QString& message) {
    for (const QString& line : message.split(QLatin1Char('\n'))) {
        err(QStringLiteral("error: %1").arg(line));
    }
    const QString step = next_step(message);
    if (!step.isEmpty()) {
        err(step);
    }
    return EXIT_USAGE;
}

// The four images: given ones win over those found by a scan of
// --build-dir, or of the application's folder when only -a is given.
std::optional<FirmwareSet> firmware_of(const Command& command, QString* error) {
    // An option that was not given becomes an empty string, and empty is what the merge below
    // takes as free to fill.
    FirmwareSet set{command.bootloader.value_or(QString()), command.partition.value_or(QString()),
                    command.boot_app0.value_or(QString()), command.app.value_or(QString())};
    QString folder;
    if (command.build_dir) {
        folder = *command.build_dir;
        if (!QFileInfo(folder).isDir()) {
            *error = QStringLiteral("No such folder: %1").arg(folder);
            return std::nullopt;
        }
    } else if (command.app && !command.bootloader && !command.partition && !command.boot_app0) {
        // "-a build/app.bin" alone scans "build"; with "-b boot.bin" added, no folder is scanned
        // and the other two images stay empty.
        folder = QFileInfo(*command.app).absolutePath();
    }
    if (!folder.isEmpty()) {
        const FirmwareSet found = scan_arduino_bins(folder, out);
        for (auto [given, scanned] :
             {std::pair{&set.bootloader, &found.bootloader},
              std::pair{&set.partition, &found.partition},
              std::pair{&set.boot_app0, &found.boot_app0}, std::pair{&set.app, &found.app}}) {
            // With --build-dir and -b, the bootloader named by -b stays and the other three come
            // from the scan.
            if (given->isEmpty()) {
                *given = *scanned;
            }
        }
    }
    // An image found in neither place is still empty here. That is no error of this function; the
    // validation in run() decides whether the operation can do without it.
    return set;
}

OperationParams params_of(const Command& command, const FirmwareSet& set) {
    OperationParams params;
    // The program's defaults, not the window's saved settings.
    // Named only: the folder is made when a key is written there, so that
    // operations without a key leave the home folder alone.
    params.key_file = command.key ? command.key->trimmed() : default_key_location();
    params.port = command.port.value_or(QString()).trimmed();
    params.chip = command.chip.value_or(DEFAULT_CHIP).trimmed().toLower();
    params.bootloader = set.bootloader;
    params.partition = set.partition;
    params.boot_app0 = set.boot_app0;
    params.app = set.app;
    params.baud = command.baud.value_or(QString::number(DEFAULT_FLASH_BAUD)).trimmed();
    // Empty: the best set found.
    params.tools = command.tools.value_or(QString());
    params.esptool_path = command.esptool_dir.value_or(QString());
    params.espefuse_path = command.espefuse_dir.value_or(QString());
    params.uart_disable = command.disable_uart_download;
    params.jtag_disable = command.disable_jtag;
    params.release = command.release;
    params.new_key = command.new_key;
    params.no_verify = command.no_verify;
    params.shared_key = command.shared_key;
    params.boot_watch = !command.no_boot_watch;
    params.boot_baud = command.boot_baud.value_or(QString()).trimmed();
    params.key_per_board = command.key_per_board.value_or(QString()).trimmed();
    params.board_mac = command.mac.value_or(QString()).trimmed();
    return params;
}

// Whether a burning operation can be confirmed at all: by --yes, or by a
// user at the terminal. Nobody to answer: refused before anything starts.
int can_confirm(const Command& command) {
    // EXIT_OK is 0, so the caller can treat a nonzero result as the refusal and return it
    // unchanged.
    if (command.yes || isatty(fileno(stdin))) {
        return EXIT_OK;
    }
    // An operation that cannot burn eFuses is described here as erasing the whole flash. An
    // operation of another kind added to asks_first would need wording of its own.
    err(QStringLiteral("error: %1 %2, which cannot be undone, and needs a yes: run it in a "
                       "terminal to answer, or add --yes.")
            .arg(command.subcommand, can_burn_efuses(command.subcommand)
                                         ? QStringLiteral("can burn eFuses")
                                         : QStringLiteral("erases the whole flash")));
    return EXIT_USAGE;
}

// Asks on the terminal, once the plan is known: it names what will burn.
bool ask(const Command& command, const Plan& plan) {
    if (command.yes) {
        return true;
    }
    // The text comes from the plan rather than the sub-command, so this can run only when the
    // operation calls back with its plan.
    const QString question = confirmation_text(plan);
    if (live_progress != nullptr) {
        live_progress->clear_line();  // the question starts a line of its own
    }
    // Goes to standard error, so the question is still seen when standard output is redirected to
    // a file.
    std::fputs(question.toUtf8().constData(), stderr);
    std::fputs(" [y/N] ", stderr);
    std::fflush(stderr);
    char answer[64] = {};
    // End of input or a read error becomes an empty answer, which counts as no.
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
        answer[0] = '\0';
    }
    // "Yes" and " y " are accepted after trimming and lowering; anything else, a bare Enter
    // included, declines.
    const QString reply = QString::fromLocal8Bit(answer).trimmed().toLower();
    return reply == QLatin1String("y") || reply == QLatin1String("yes");
}

// The folder is the first positional argument, else --build-dir, else the folder that holds the -a
// image.
int scan(const Command& command) {
    QString folder = command.positionals.value(0);
    if (folder.isEmpty()) {
        folder = command.build_dir.value_or(command.app ? QFileInfo(*command.app).absolutePath()
                                                        : QString());
    }
    if (folder.isEmpty()) {
        return usage_error(
            QStringLiteral("scan needs a folder: %1 scan DIR").arg(QLatin1String(PROGRAM)));
    }
    if (!QFileInfo(folder).isDir()) {
        err(QStringLiteral("error: No such folder: %1").arg(folder));
        return EXIT_FAILED;
    }
    // The findings are printed through the callback, so the returned set is not used; a folder
    // without images still ends with EXIT_OK.
    scan_arduino_bins(folder, out);
    return EXIT_OK;
}

int status(const Command& command, const CancelToken* cancel) {
    const OperationParams params = params_of(command, {});
    if (params.port.isEmpty()) {
        return usage_error(QStringLiteral("Please select a serial port"));
    }
    if (const auto message = validate_operation(QStringLiteral("chip_info"), params)) {
        return usage_error(*message);
    }
    EngineOptions options;
    options.log_fn = stamped;
    options.chip = params.chip;
    options.cancel = cancel;
    const ToolChoice tools = choose_params_tools({Tool::Esptool, Tool::Espefuse}, params, options);
    if (!tools.set) {
        out(QStringLiteral("Failed: %1").arg(tools.problem));
        return EXIT_FAILED;
    }
    options.tools = tools.set;
    // Its two reads share one connection, at the chosen baud, as an
    // operation's do.
    options.baud = preflight::link_baud(params);
    options.link = BoardLink::for_port(params.port, options.baud);
    if (options.link) {
        options.link->allow_reuse(BoardLink::tools_keep_stub(
            tools.probe.of(Tool::Esptool).version, tools.probe.of(Tool::Espefuse).version));
    }
    stamped(tools_line(*tools.set, tools.probe, {Tool::Esptool, Tool::Espefuse}));
    // A read drives the port too: never while another Skarvel does.
    const PortLock lock(params.port, QStringLiteral("%1 status").arg(QLatin1String(PROGRAM)));
    if (!lock.held()) {
        out(QStringLiteral("Failed: %1").arg(lock.refusal(params.port)));
        return EXIT_FAILED;
    }
    stamped(QStringLiteral("Checking eFuse / encryption status..."));
    const StateRead read = read_efuse_state(params.port, options);
    if (options.link && !options.link->left_note().isEmpty()) {
        stamped(options.link->left_note());
    }
    if (!read.state) {
        out(QStringLiteral("Failed: the chip's state could not be read on %1: %2")
                .arg(params.port, read.failure));
        return EXIT_FAILED;
    }
    const EfuseState& state = *read.state;
    if (!state.mac.isEmpty()) {
        out(QStringLiteral("MAC: %1").arg(state.mac));
    }
    for (const QString& line : state.describe()) {
        out(line);
    }
    // What stays readable of its flash, from the table its last write left.
    if (state.encryption_on() && !state.mac.isEmpty()) {
        QString error;
        const auto ledger = open_ledger(
            chosen_ledger_text(command.ledger.value_or(QString()), {}), &error, true);
        const QString coverage =
            ledger ? recorded_coverage(ledger->history(state.mac, &error)) : QString();
        if (!error.isEmpty()) {
            out(QStringLiteral("What stays readable on the chip: not known (the ledger could not "
                               "be read: %1)")
                    .arg(error));
        } else {
            out(coverage.isEmpty() ? QStringLiteral("What stays readable on the chip: not known "
                                                    "(no partition table written to this board "
                                                    "is recorded)")
                                   : coverage);
        }
    }
    out(QStringLiteral("Key programmed: %1").arg(state.key_complete() ? "yes" : "no"));
    out(QStringLiteral("Flash encryption: %1")
            .arg(state.encryption_on() ? QStringLiteral("enabled") : QStringLiteral("disabled")));
    if (state.phase() == BoardPhase::HalfBurned) {
        out(QStringLiteral("Half-burned: the key is burned but encryption was never switched on. "
                           "burn_key, encrypt_flash or full finishes it."));
    }
    return EXIT_OK;
}

}  // namespace

namespace {

// The newline joins the UTF-8 bytes before the one fwrite, so a line and its end are handed over
// together.
void print(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

void out(const QString& line) {
    print(stdout, line);
}

void err(const QString& line) {
    print(stderr, line);
}

int run(const Command& command, const CancelToken* cancel) {
    switch (command.action) {
        case Command::Action::Help:
            std::fputs(help_text().toUtf8().constData(), stdout);
            return EXIT_OK;
        case Command::Action::Version:
            out(QStringLiteral("%1 (%2) %3").arg(QLatin1String(PROGRAM), APP_NAME, VERSION));
            return EXIT_OK;
        case Command::Action::Run:
            break;
    }
    try {
        if (command.subcommand == QLatin1String("scan")) {
            return scan(command);
        }
        if (command.subcommand == QLatin1String("status")) {
            return status(command, cancel);
        }
        if (command.subcommand == QLatin1String("ledger")) {
            return ledger_command(command);
        }
        if (command.subcommand == QLatin1String("tools")) {
            return tools_command(command);
        }
        QString error;
        const auto set = firmware_of(command, &error);
        if (!set) {
            return usage_error(error);
        }
        const OperationParams params = params_of(command, *set);
        // The window asks for a port before reading chip information too.
        if (command.subcommand == QLatin1String("chip_info") && params.port.isEmpty()) {
            return usage_error(QStringLiteral("Please select a serial port"));
        }
        // burn_key takes it too, to refuse it with its reason.
        if (command.release &&
            !operation_in(command.subcommand, {"encrypt_flash", "full", "burn_key"})) {
            return usage_error(QStringLiteral(
                "--release is for encrypt_flash and full: release mode follows firmware that "
                "was written, verified and seen to boot"));
        }
        // The shape of a batch first: no board is asked anything otherwise.
        if (is_batch(command)) {
            if (const QString refusal = batch_refusal(command); !refusal.isEmpty()) {
                return usage_error(refusal);
            }
        } else if (command.update) {
            return usage_error(QStringLiteral(
                "--update is for several boards (-p more than once, or --watch); one board is "
                "written as asked"));
        }
        // Boards of mixed chips: each one's chip is found out, its images
        // taken from the build folder's folder for that chip.
        FirmwareByChip per_chip;
        if (params.chip == QLatin1String(AUTO_CHIP)) {
            if (!is_batch(command)) {
                return usage_error(QStringLiteral(
                    "--chip auto is for several boards (-p more than once, or --watch); "
                    "detect_chip finds out the chip of one"));
            }
            if (command.build_dir) {
                per_chip = firmware_by_chip(*command.build_dir, out);
            }
        }
        // A watch may start with no board yet: the port rule is met by the
        // boards it will find.
        OperationParams checked = params;
        if (command.watch && checked.port.isEmpty()) {
            checked.port = QStringLiteral("(each board plugged in)");
        }
        if (const auto message = validate_per_chip(command.subcommand, checked, per_chip,
                                                   command.build_dir.value_or(QString()))) {
            if (command.dry_run) {
                out(QStringLiteral("Dry run: it would be refused. %1").arg(as_sentence(*message)));
                return EXIT_FAILED;
            }
            return usage_error(*message);
        }
        if (asks_first(command.subcommand) && !command.dry_run && !is_batch(command)) {
            if (const int refused = can_confirm(command)) {
                return refused;
            }
        }
        QString ledger_error;
        const auto ledger = command_ledger(
            command,
            {params.key_per_board, QFileInfo(params.key_file).absolutePath(),
             QFileInfo(default_key_location()).absolutePath()},
            &ledger_error);
        if (!ledger) {
            return usage_error(QStringLiteral("--ledger: %1").arg(ledger_error));
        }
        if (is_batch(command)) {
            return run_batch(command, params, ledger.get(), cancel, per_chip);
        }
        stamped(QStringLiteral("Starting: %1").arg(command.subcommand));
        OperationContext context{stamped, cancel,
                                 [&command](const Plan& plan) { return ask(command, plan); }};
        context.ledger = ledger.get();
        context.listen_boot = listen_for_boot;
        context.front_end = FrontEnd::CommandLine;
        context.dry_run = command.dry_run;
        TerminalProgress progress(
            isatty(fileno(stdout)) != 0, isatty(fileno(stderr)) != 0,
            [](const QByteArray& bytes) { write_to(stdout, bytes); },
            [](const QByteArray& bytes) { write_to(stderr, bytes); }, terminal_columns());
        if (isatty(fileno(stderr)) != 0) {
            context.progress = [&progress](const ProgressSnapshot& now) { progress.show(now); };
        }
        live_progress = &progress;
        const OperationResult result = run_operation(command.subcommand, params, context);
        live_progress = nullptr;
        progress.finish();
        if (command.dry_run) {
            out(result.message);
            return result.success ? EXIT_OK : EXIT_FAILED;
        }
        if (result.declined) {
            err(result.message);
            return EXIT_USAGE;
        }
        if (!result.key_file.isEmpty()) {
            stamped(QStringLiteral("Key file of this run: %1 (SHA-256 %2...)")
                        .arg(result.key_file, result.key_sha256.left(16)));
        }
        out(QStringLiteral("%1: %2").arg(
            result.success ? QStringLiteral("Success") : QStringLiteral("Failed"), result.message));
        return result.success ? EXIT_OK : EXIT_FAILED;
    } catch (const EngineError& e) {
        // Only what happens before an operation starts can land here (the
        // default key folder, a partition table that cannot be read).
        err(QStringLiteral("error: %1").arg(e.description()));
        return EXIT_FAILED;
    }
}

}  // namespace skarvel::cli
