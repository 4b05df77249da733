/*
 * Runs one operation on many boards through a single BatchRun: the ports named on the command line
 * start at once, and under a watch each port that appears later starts too. batch_refusal has to
 * be asked before run_batch, which does not repeat its checks. run_batch polls for Ctrl+C and new
 * ports, waits for the boards still running, and turns their results into the table and the exit
 * status.
 */
#include "app/cli/cli_batch.h"

#include <QSet>
#include <QThread>

#include "app/cli/cli_run.h"
#include "core/cancel_token.h"
#include "core/clock.h"
#include "core/operations/batch.h"
#include "core/operations/validation.h"
#include "serial/boot_listener.h"
#include "serial/port_list.h"

namespace skarvel::cli {

namespace {

// How often a watch looks for new ports, and how often a Ctrl+C is noticed.
constexpr int POLL_MS = 200;
// Counted in whole polls: five sleeps of 200 ms reach 1000, so the ports are listed on every fifth
// pass.
constexpr int WATCH_PORTS_MS = 1000;

// Rounds to the nearest second: 59600 ms becomes 60 s and prints as 1:00. Minutes run on past an
// hour, so 3600000 ms prints as 60:00.
QString duration_text(qint64 ms) {
    const qint64 seconds = (ms + 500) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The outcome in one word and the message's first sentence, for the table.
QString outcome_text(const BoardRun& run) {
    QString message = run.result.message;
    // Cuts after the full stop: "Done. Keep the key." becomes "Done." A message with no full stop
    // followed by a space stays whole.
    if (const qsizetype end = message.indexOf(QLatin1String(". ")); end > 0) {
        message.truncate(end + 1);
    }
    // A skipped board counts as a success, but its message already opens with its own word, so no
    // "Success:" goes before it.
    if (run.result.success && message.startsWith(QLatin1String("Skipped:"))) {
        return message;
    }
    return QStringLiteral("%1: %2")
        .arg(run.result.success ? QStringLiteral("Success") : QStringLiteral("Failed"), message);
}

void print_summary(const QList<BoardRun>& runs) {
    // 4 is the length of the heading "Port"; longer port names widen the column. Negative widths
    // align left, and 17 holds a MAC written with colons.
    int width = 4;
    for (const BoardRun& run : runs) {
        width = std::max(width, int(run.port.size()));
    }
    out(QString());
    out(QStringLiteral("%1  %2  %3  %4")
            .arg(QStringLiteral("Port"), -width)
            .arg(QStringLiteral("MAC"), -17)
            .arg(QStringLiteral("Time"), 5)
            .arg(QStringLiteral("Result")));
    int failed = 0;
    for (const BoardRun& run : runs) {
        failed += run.result.success ? 0 : 1;
        out(QStringLiteral("%1  %2  %3  %4")
                .arg(run.port, -width)
                .arg(run.result.board_mac.isEmpty() ? QStringLiteral("-") : run.result.board_mac, -17)
                .arg(duration_text(run.elapsed_ms), 5)
                .arg(outcome_text(run)));
    }
    out(QStringLiteral("%1 board(s): %2 succeeded, %3 failed")
            .arg(runs.size())
            .arg(runs.size() - failed)
            .arg(failed));
}

QSet<QString> port_names() {
    QSet<QString> names;
    for (const SerialPortEntry& port : present_ports()) {
        names.insert(port.name);
    }
    return names;
}

}  // namespace

// parse drops repeated ports, so the same port given twice is still one board; a watch is a batch
// even with no port named.
bool is_batch(const Command& command) {
    return command.ports.size() > 1 || command.watch;
}

// Returns the first rule broken, so the order picks the message: full with --shared-key passes the
// key rule and is stopped by the offline copies rule below it.
QString batch_refusal(const Command& command) {
    const QString& op = command.subcommand;
    if (!uses_port(op)) {
        return QStringLiteral("%1 does not use a board: -p once at most, and no --watch").arg(op);
    }
    if (can_burn_efuses(op) && !command.key_per_board && !command.shared_key) {
        return QStringLiteral(
            "%1 on several boards needs --key-per-board DIR (each board its own key), or "
            "--shared-key to burn the one key file into every board")
            .arg(op);
    }
    // The full process writes offline copies beside the images; with one
    // key for every board the boards would write the same files at once.
    if (op == QLatin1String("full") && !command.key_per_board) {
        return QStringLiteral(
            "full on several boards needs --key-per-board DIR (each board's copies then go into "
            "a folder of its own); with one key for all, make the copies once (encrypt) and run "
            "encrypt_flash with --shared-key");
    }
    if (asks_first(op) && !command.yes && !command.dry_run) {
        return QStringLiteral(
            "%1 on several boards needs --yes: the question before a burn or an erase cannot be "
            "asked for each board while the others run (--dry-run shows each board's plan)")
            .arg(op);
    }
    return {};
}

int run_batch(const Command& command, const OperationParams& params, BoardLedger* ledger,
              const CancelToken* cancel, const FirmwareByChip& per_chip) {
    BatchRun::Hooks hooks;
    // Every line with its port in front, so that boards running together
    // can be told apart (and a log can be filtered by port).
    hooks.log = [](const QString& port, const QString& line) {
        out(QStringLiteral("[%1] %2").arg(port, stamped_line(line)));
    };
    OperationParams each = params;
    // batch.start names the port for each board, so the shared parameters carry none.
    each.port.clear();
    // A board done before (a watch sees it again) is skipped, not redone.
    each.skip_prepared = true;
    each.update_prepared = command.update;
    BatchRun batch(command.subcommand, each, hooks,
                   {ledger, FrontEnd::CommandLine, per_chip, command.dry_run, listen_for_boot});
    for (const QString& port : command.ports) {
        batch.start(port);
    }
    // Boards already plugged in but not named with -p count as known, so the watch leaves them
    // alone.
    QSet<QString> known = command.watch ? port_names() : QSet<QString>();
    if (command.watch) {
        out(stamped_line(QStringLiteral("Watching for new boards; Ctrl+C ends the watch (running "
                                        "boards stop safely, burns in progress finish first).")));
    }
    int since_ports = 0;
    // A watch goes on while no board is running and ends by cancelling; without one the loop ends
    // with the last board.
    while (command.watch ? !batch.cancelled() : batch.running() > 0) {
        if (cancel != nullptr && cancel->requested()) {
            batch.cancel_all();
            break;
        }
        QThread::msleep(POLL_MS);
        since_ports += POLL_MS;
        if (command.watch && since_ports >= WATCH_PORTS_MS) {
            since_ports = 0;
            const QSet<QString> now = port_names();
            for (const QString& port : now) {
                // A port that appeared (a board plugged in, or plugged in again).
                if (!known.contains(port) && batch.start(port)) {
                    out(stamped_line(QStringLiteral("New board on %1: starting %2")
                                         .arg(port, command.subcommand)));
                }
            }
            // Replaced, not added to: a port that has gone drops out, so the same name counts as
            // new when it returns.
            known = now;
        }
    }
    // Needed after a cancel as well, so that the table is made from finished boards.
    batch.wait();
    const QList<BoardRun> runs = batch.results();
    print_summary(runs);
    // std::all_of is true for an empty list, so a watch that saw no board needs the first test to
    // end as failed.
    const bool all = !runs.isEmpty() && std::all_of(runs.cbegin(), runs.cend(), [](const BoardRun& run) {
        return run.result.success;
    });
    return all ? EXIT_OK : EXIT_FAILED;
}

}  // namespace skarvel::cli
