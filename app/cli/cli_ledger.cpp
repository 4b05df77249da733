#include "app/cli/cli_ledger.h"

#include <QDir>
#include <algorithm>

#include "app/cli/cli_run.h"
#include "core/board/key_files.h"
#include "core/records/record_log.h"
#include "core/records/record_replay.h"
#include "ledger/key_backup.h"
#include "ledger/ledger_export.h"
#include "ledger/ledger_session.h"

namespace skarvel::cli {

namespace {

// For a command that was understood but could not be done. The message goes to standard output as
// the outcome line, and the status is returned so that a caller can write return fail(...).
int fail(const QString& message) {
    out(QStringLiteral("Failed: %1").arg(message));
    return EXIT_FAILED;
}

// For a command that was wrong as typed: it writes to the error output and gives the usage status,
// so scripts can tell it from a failed operation.
int usage(const QString& message) {
    err(QStringLiteral("error: %1").arg(message));
    err(QStringLiteral("Run '%1 --help' for the ledger's sub-commands.")
                     .arg(QLatin1String(PROGRAM)));
    return EXIT_USAGE;
}

// Prints tab-separated rows page by page, so a large ledger is never held in memory whole. If a
// later page fails, the rows before it are already out and only the last line and the status tell
// of the failure.
int list(SqlLedger& ledger, const QString& filter) {
    const QString station = station_name();
    out(board_columns().join(QLatin1Char('\t')));
    // Unset asks for the first page; afterwards it holds the key of the last board printed, and
    // the next page goes on from there.
    std::optional<BoardPageKey> after;
    int count = 0;
    for (;;) {
        QString error;
        const QList<BoardRecord> page = ledger.boards(filter, after, 500, &error);
        if (!error.isEmpty()) {
            return fail(error);
        }
        for (const BoardRecord& board : page) {
            out(board_cells(board, station, false).join(QLatin1Char('\t')));
            ++count;
        }
        // A short page is the last one: 1200 boards come as 500, 500 and 200. With exactly 1000 a
        // third, empty page ends the loop here, before page.last() is called on an empty list. The
        // 500 must match the size asked for above.
        if (page.size() < 500) {
            break;
        }
        after = SqlLedger::page_key(page.last());
    }
    out(QStringLiteral("%1 board(s) in %2").arg(count).arg(ledger.where()));
    return EXIT_OK;
}

int show(SqlLedger& ledger, const QString& mac) {
    QString error;
    const auto board = ledger.find_board(mac, &error);
    // Looked at before the board itself, because an empty result alone does not tell an unknown
    // MAC from a failed query.
    if (!error.isEmpty()) {
        return fail(error);
    }
    if (!board) {
        return fail(QStringLiteral("the ledger has no board %1").arg(mac_display(ledger_mac(mac))));
    }
    const QStringList columns = board_columns();
    const QStringList cells = board_cells(*board, station_name(), true);
    // Headings and cells are paired by position, so board_cells must give at least as many cells
    // as board_columns has names, in the same order.
    for (qsizetype i = 0; i < columns.size(); ++i) {
        out(QStringLiteral("%1: %2").arg(columns[i], cells[i]));
    }
    if (!board->claimed_by.isEmpty()) {
        out(QStringLiteral("Claimed by: %1 since %2").arg(
                         board->claimed_by, board->claimed_at.toString(Qt::ISODate)));
    }
    out(QStringLiteral("History:"));
    for (const OperationRecord& op : ledger.history(board->mac, &error)) {
        out(QStringLiteral("  ") + operation_line(op));
    }
    // The history query reports through the same error string, which was empty until then; a
    // failure there shows only after the board's own lines are printed.
    return error.isEmpty() ? EXIT_OK : fail(error);
}

// What export, backup-keys and release would do, with nothing written.
int dry_run(SqlLedger& ledger, const QString& action, const QString& argument,
            const Command& command) {
    QString error;
    if (action == QLatin1String("release")) {
        // A ledger that cannot be written would refuse the real release, so that is reported
        // before the board is looked up.
        if (const QString problem = ledger.write_problem(); !problem.isEmpty()) {
            return fail(problem);
        }
        const auto board = ledger.find_board(ledger_mac(argument), &error);
        if (!error.isEmpty()) {
            return fail(error);
        }
        if (!board) {
            return fail(QStringLiteral("the ledger has no board %1").arg(mac_display(ledger_mac(argument))));
        }
        out(board->claimed_by.isEmpty()
                ? QStringLiteral("Dry run: board %1 is not claimed; nothing would change")
                      .arg(mac_display(ledger_mac(argument)))
                : QStringLiteral("Dry run: the claim of %1 on board %2 would be released")
                      .arg(board->claimed_by, mac_display(ledger_mac(argument))));
        return EXIT_OK;
    }
    if (action == QLatin1String("backup-keys")) {
        // The last argument makes this the rehearsal: the result carries the same counts and
        // missing files as a real backup.
        const KeyBackup backup = backup_keys(ledger, station_name(), argument, true);
        for (const QString& missing : backup.missing) {
            out(QStringLiteral("WARNING: would not be backed up: %1").arg(missing));
        }
        if (!backup.problem.isEmpty()) {
            return fail(backup.problem);
        }
        out(QStringLiteral("Dry run: %1 key file(s) would be copied to %2 and read back")
                .arg(backup.copied)
                .arg(QDir(argument).absolutePath()));
        // One missing key file is enough for a failed status, as in the real backup, even though
        // the others could be copied.
        return backup.missing.isEmpty() ? EXIT_OK : EXIT_FAILED;
    }
    if (action == QLatin1String("replay")) {
        const QString log = record_log::station_log_path();
        QString problem;
        const QString id = record_log::log_id(log, &problem);
        const std::optional<LogMark> mark =
            id.isEmpty() ? LogMark{} : ledger.log_mark(id, &problem);
        const record_log::Contents unread =
            record_log::read(log, mark ? mark->bytes : 0, ledger.name());
        if (!problem.isEmpty() || !unread.problem.isEmpty()) {
            return fail(problem.isEmpty() ? unread.problem : problem);
        }
        const auto records = std::count_if(unread.lines.cbegin(), unread.lines.cend(),
                                           [](const record_log::Line& line) { return line.record.has_value(); });
        out(QStringLiteral("Dry run: %1 record(s) of %2 since the ledger last read it would be "
                           "offered to it (those it holds are left out)")
                .arg(records)
                .arg(log));
        return EXIT_OK;
    }
    // Export is what remains here. command.csv can be read without a test because ledger_command
    // has already refused an export without --csv.
    int boards = 0;
    error = ledger.for_each_board([&boards](const BoardRecord&) {
        ++boards;
        return true;
    });
    if (!error.isEmpty()) {
        return fail(error);
    }
    out(QStringLiteral("Dry run: %1 board(s) would be written to %2").arg(boards).arg(*command.csv));
    return EXIT_OK;
}

}  // namespace

std::unique_ptr<SqlLedger> command_ledger(const Command& command, const QStringList& folders,
                                          QString* error) {
    const QString text = chosen_ledger_text(command.ledger.value_or(QString()), {});
    if (command.dry_run) {
        auto ledger = open_ledger(text, error, true);
        for (const QString& note : ledger ? ledger->notes() : QStringList{}) {
            out(note);
        }
        return ledger;
    }
    return open_station_ledger(text, out, error, folders);
}

int ledger_command(const Command& command) {
    // value() gives an empty string when the positional is absent, where at() would assert; the
    // checks below rely on that.
    const QString action = command.positionals.value(0);
    const QString argument = command.positionals.value(1);
    const QStringList actions{QStringLiteral("list"),    QStringLiteral("show"),
                              QStringLiteral("export"),  QStringLiteral("backup-keys"),
                              QStringLiteral("release"), QStringLiteral("replay"),
                              QStringLiteral("rebuild")};
    if (!actions.contains(action)) {
        return usage(action.isEmpty() ? QStringLiteral("ledger needs what to do: %1")
                                            .arg(actions.join(QStringLiteral(", ")))
                                      : QStringLiteral("unknown ledger command '%1' (known: %2)")
                                            .arg(action, actions.join(QStringLiteral(", "))));
    }
    // ledger_mac gives an empty string for text it does not take as a MAC, so this catches an
    // absent argument and a malformed one alike.
    if ((action == QLatin1String("show") || action == QLatin1String("release")) &&
        ledger_mac(argument).isEmpty()) {
        return usage(QStringLiteral("ledger %1 needs a board's MAC (48:27:E2:12:34:56)").arg(action));
    }
    if (action == QLatin1String("backup-keys") && argument.isEmpty()) {
        return usage(QStringLiteral("ledger backup-keys needs the folder to copy the keys into"));
    }
    if (action == QLatin1String("export") && !command.csv) {
        return usage(QStringLiteral("ledger export needs --csv FILE"));
    }
    // Must come before command_ledger: opening the ledger there replays the station's log into it,
    // and a rebuild refuses a ledger that holds records.
    if (action == QLatin1String("rebuild")) {
        if (command.dry_run) {
            return usage(QStringLiteral("ledger rebuild has no dry run: it makes a new ledger, "
                                        "and refuses to touch one that holds records"));
        }
        // mid(1) leaves out the word "rebuild" itself; what follows are the logs to merge, and
        // none stands for this station's own log.
        const QString problem = rebuild_ledger(
            chosen_ledger_text(command.ledger.value_or(QString()), {}), command.positionals.mid(1), out);
        if (!problem.isEmpty()) {
            return fail(problem);
        }
        out(QStringLiteral("Success: the ledger was rebuilt"));
        return EXIT_OK;
    }
    QString error;
    // The folder of the default key file is where journals are looked for, as this command has no
    // key file of its own.
    const auto ledger =
        command_ledger(command, {QFileInfo(default_key_location()).absolutePath()}, &error);
    if (!ledger) {
        // No ledger at all means that its name was refused, a usage error; one that opened but
        // cannot be read is a failed operation, handled next.
        return usage(error);
    }
    if (!ledger->read_problem().isEmpty()) {
        return fail(ledger->read_problem());
    }
    if (action == QLatin1String("list")) {
        return list(*ledger, argument);
    }
    if (action == QLatin1String("replay")) {
        // Opening it replayed the log; what still waits is said above.
        const record_log::Replayed again = record_log::replay(record_log::station_log_path(), *ledger);
        if (again.waiting > 0 || again.ledger_failed) {
            return fail(QStringLiteral("%1 record(s) of this station's record log still wait: %2")
                            .arg(again.waiting)
                            .arg(again.problem));
        }
        if (!again.problem.isEmpty() && again.damaged == 0) {
            return fail(QStringLiteral("this station's record log could not be read: %1")
                            .arg(again.problem));
        }
        out(QStringLiteral("Success: %1 holds every record of this station's record log (%2)")
                .arg(ledger->where(), record_log::station_log_path()));
        return EXIT_OK;
    }
    if (action == QLatin1String("show")) {
        return show(*ledger, argument);
    }
    // Export, backup-keys and release are what reach this point. List and show only read, so they
    // were answered above.
    if (command.dry_run) {
        return dry_run(*ledger, action, argument, command);
    }
    if (action == QLatin1String("export")) {
        const int count = export_boards_csv(*ledger, *command.csv, station_name(), &error);
        // A negative count marks the failure; zero boards is still a success.
        if (count < 0) {
            return fail(error);
        }
        out(QStringLiteral("Success: %1 board(s) written to %2").arg(count).arg(*command.csv));
        return EXIT_OK;
    }
    if (action == QLatin1String("backup-keys")) {
        const KeyBackup backup = backup_keys(*ledger, station_name(), argument);
        for (const QString& missing : backup.missing) {
            out(QStringLiteral("WARNING: not backed up: %1").arg(missing));
        }
        if (!backup.problem.isEmpty()) {
            return fail(backup.problem);
        }
        // Built before the missing files are judged, because both outcomes report what was copied.
        const QString done = QStringLiteral("%1 key file(s) copied to %2 and read back; manifest %3")
                                 .arg(backup.copied)
                                 .arg(QDir(argument).absolutePath(), backup.manifest);
        if (!backup.missing.isEmpty()) {
            // arg() applies to this second text alone, so a percent sign in a path inside done is
            // not taken for a place marker.
            return fail(done + QStringLiteral(", but %1 recorded key file(s) are missing or "
                                              "differ (see above)")
                                   .arg(backup.missing.size()));
        }
        out(QStringLiteral("Success: %1").arg(done));
        return EXIT_OK;
    }
    // Release is the one action left. An empty released_from means that there was no claim to give
    // up, which counts as success, so the command can be repeated without harm.
    QString released_from;
    if (const QString problem = ledger->release(argument, &released_from); !problem.isEmpty()) {
        return fail(problem);
    }
    out(released_from.isEmpty()
                     ? QStringLiteral("Success: board %1 was not claimed").arg(mac_display(ledger_mac(argument)))
                     : QStringLiteral("Success: released the claim of %1 on board %2")
                           .arg(released_from, mac_display(ledger_mac(argument))));
    return EXIT_OK;
}

}  // namespace skarvel::cli
