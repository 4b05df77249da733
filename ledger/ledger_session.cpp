#include "ledger/ledger_session.h"

#include <QFileInfo>

#include "core/records/record_log.h"
#include "core/records/record_replay.h"
#include "ledger/sqlite_file.h"

namespace skarvel {

namespace {

// Local time, because it goes into a message for the person at this station.
QString day_of(const QDateTime& time) {
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                          : QStringLiteral("an unknown time");
}

// A missing SQLite file: made again where the log holds all of it, refused
// where it holds only part of it. Empty: go on and open it.
QString missing_file(const LedgerLocation& place, const QString& log, const SayFn& say) {
    const record_log::Held held = record_log::held(log, place.name());
    if (!held.problem.isEmpty()) {
        // Not known what the log holds: not taken for holding nothing.
        return QStringLiteral("the ledger %1 is not there, and this station's record log cannot "
                              "be read (%2), so whether it can be made again whole is not known. "
                              "Nothing is burned until the ledger is put back, the log mended, "
                              "or a fresh ledger chosen (Settings: Start a Fresh Ledger; on the "
                              "command line: ledger rebuild).")
            .arg(place.describe(), held.problem);
    }
    // The empty result lets open_mended() go on to open the ledger, and replay_into() then brings
    // the records in from the log.
    if (held.coverage == record_log::Coverage::Whole) {
        say(QStringLiteral("The ledger %1 is not there: it is made again from this station's "
                           "record log (%2 record(s)).")
                .arg(place.describe())
                .arg(held.records));
        return {};
    }
    // A log with no records but with a ledger set aside counts as partial: there was a ledger
    // once, and what it knew is not in the log.
    if (held.coverage == record_log::Coverage::Partial ||
        (held.coverage == record_log::Coverage::None && held.set_aside)) {
        return QStringLiteral(
                   "the ledger %1 is not there, and this station's record log holds only part of "
                   "it (%2 record(s), from %3 on): boards prepared before that would be unknown "
                   "to a new one, and the clone check and the protection of keys burned into "
                   "boards rest on what it knows. Nothing is burned until the ledger is put back "
                   "or a fresh one is chosen (Settings: Start a Fresh Ledger; on the command "
                   "line: ledger rebuild), which takes in what the log holds.")
            .arg(place.describe())
            .arg(held.records)
            .arg(day_of(held.first));
    }
    // No records and nothing set aside: this is a first use, and a new ledger loses nothing.
    return {};
}

void replay_into(SqlLedger& ledger, const QString& log, const QStringList& journal_folders,
                 const SayFn& say) {
    // The journals go into the log before the replay, so that one pass carries their records on
    // into the ledger too.
    const record_log::TakenIn taken = record_log::take_in_journals(log, ledger.name(), journal_folders);
    for (const QString& journal : taken.journals) {
        say(QStringLiteral("The waiting records of %1 were taken into this station's record log "
                           "(the file is kept as %1.taken-in).")
                .arg(journal));
    }
    // Problems in this function are told as warnings and not returned: the ledger itself is open,
    // and the caller hands it out either way.
    if (!taken.problem.isEmpty()) {
        say(QStringLiteral("WARNING: %1").arg(taken.problem));
    }
    const record_log::Replayed replayed = record_log::replay(log, ledger);
    if (replayed.recorded > 0) {
        say(QStringLiteral("Recorded %1 record(s) of this station's record log that the ledger "
                           "did not hold yet.")
                .arg(replayed.recorded));
    }
    // At most one of these warnings is given, the gravest first: records that the ledger still
    // lacks, then lines that are no records, then a log that could not be read.
    if (replayed.waiting > 0 || replayed.ledger_failed) {
        say(QStringLiteral("WARNING: %1 record(s) of this station's record log (%2) wait for the "
                           "ledger: %3")
                .arg(replayed.waiting)
                .arg(log, replayed.problem));
    } else if (replayed.damaged > 0) {
        say(QStringLiteral("WARNING: %1 line(s) of the record log are not records (a write cut "
                           "short): they stay in the log and are left out: %2")
                .arg(replayed.damaged)
                .arg(replayed.problem));
    } else if (!replayed.problem.isEmpty()) {
        say(QStringLiteral("WARNING: this station's record log could not be read: %1")
                .arg(replayed.problem));
    }
}

// A damaged SQLite file, set aside whole; empty when done, else why not.
QString set_aside_damaged(const LedgerLocation& place, const QString& damage, const QString& log,
                          const SayFn& say) {
    const sqlite_file::SetAside aside = sqlite_file::set_aside(place.path);
    // A file that could not be moved is still in its place, so the caller must not go on to open a
    // new ledger there.
    if (!aside.problem.isEmpty()) {
        return QStringLiteral("%1; it cannot be set aside now: %2. Nothing is burned until it is.")
            .arg(damage, aside.problem);
    }
    // Told before the log is written, so that the user knows where the file went even if noting it
    // fails.
    say(QStringLiteral("The ledger %1 was damaged; it was set aside as %2 (with its -wal and "
                       "-shm), to keep for its records.")
            .arg(place.describe(), aside.moved_to));
    // Noted, so that no later start takes the missing file for a first use.
    if (const QString problem = record_log::append_event(log, place.name(),
                                                         record_log::event::SET_ASIDE, aside.moved_to);
        !problem.isEmpty()) {
        return QStringLiteral("%1 was set aside, and this station's record log could not note it "
                              "(%2): nothing is burned until the log can be written.")
            .arg(place.describe(), problem);
    }
    return {};
}

// The ledger at `place`, a damaged SQLite file set aside first. Never
// overwritten, never opened again as it is: the ledger is made again from
// the log instead.
std::unique_ptr<SqlLedger> open_mended(LedgerLocation place, const QString& log, const SayFn& say,
                                       bool check_whole) {
    const bool sqlite = place.kind == LedgerLocation::Kind::SQLite;
    // Two rounds at most. The first may find the file lost and set it aside; the second then finds
    // it missing, asks the log whether it can be made again, and returns whatever opens, even if
    // that is lost as well.
    for (int attempt = 0;; ++attempt) {
        if (sqlite) {
            // The log is searched by place.name(), which is built from this path: another spelling
            // of the same file would find no records and pass for a first use. place is a copy, so
            // the caller's location keeps its own path.
            place.path = sqlite_file::canonical_path(place.path);
            if (!QFileInfo::exists(place.path)) {
                if (const QString refused = missing_file(place, log, say); !refused.isEmpty()) {
                    // An unavailable ledger goes back instead of null, so that the caller has an
                    // object to ask for the reason.
                    return SqlLedger::unavailable(refused, place, true);
                }
            }
        }
        auto ledger = SqlLedger::open(place);
        QString damage = ledger->read_problem();
        // The check of the whole ledger runs only when asked for, and only if opening found no
        // problem, whose text it would replace.
        if (damage.isEmpty() && check_whole) {
            damage = ledger->check_whole();
        }
        // The notes are passed on before the ledger may be destroyed below, as they would go with
        // it.
        for (const QString& note : ledger->notes()) {
            say(note);
        }
        // Only a lost SQLite file is worth a second round. A PostgreSQL ledger, or a file that
        // cannot be read but is not lost, is returned with its problem and left where it is.
        if (!sqlite || !ledger->lost() || attempt > 0) {
            return ledger;
        }
        // The ledger object is destroyed before its file is moved. The text of the damage is held
        // separately and outlives it.
        ledger.reset();
        if (const QString problem = set_aside_damaged(place, damage, log, say); !problem.isEmpty()) {
            return SqlLedger::unavailable(problem, place);
        }
    }
}

}  // namespace

// What was given comes first, then the environment variable, then the stored setting, and blanks
// alone count as nothing. If all three are empty so is the result, which parse_ledger_location()
// takes as the default file.
QString chosen_ledger_text(const QString& given, const QString& stored) {
    if (!given.trimmed().isEmpty()) {
        return given.trimmed();
    }
    const QString environment = qEnvironmentVariable(LEDGER_ENV).trimmed();
    if (!environment.isEmpty()) {
        return environment;
    }
    return stored.trimmed();
}

// A plain open that neither consults the record log nor sets a damaged file aside. Null means that
// the text was refused, with the reason in `error`; trouble with the ledger itself is asked of the
// returned object.
std::unique_ptr<SqlLedger> open_ledger(const QString& text, QString* error, bool look_only) {
    const auto location = parse_ledger_location(text, error);
    if (!location) {
        return nullptr;
    }
    return SqlLedger::open(*location, look_only);
}

std::unique_ptr<SqlLedger> open_station_ledger(const QString& text, const SayFn& say,
                                               QString* error, const QStringList& journal_folders,
                                               bool check_whole) {
    const auto location = parse_ledger_location(text, error);
    if (!location) {
        return nullptr;
    }
    const QString log = record_log::station_log_path();
    auto ledger = open_mended(*location, log, say, check_whole);
    // A replay writes, so it needs a ledger that can be read and is not read-only. Otherwise the
    // ledger is returned without it, and the journals are not taken in either.
    if (ledger->read_problem().isEmpty() && !ledger->read_only()) {
        replay_into(*ledger, log, journal_folders, say);
    }
    return ledger;
}

// Makes and moves no ledger: it only appends an event under the ledger's name, for a later opening
// to find in the log. An empty result means it was noted, other text says why not.
QString choose_fresh_ledger(const QString& text) {
    QString error;
    auto location = parse_ledger_location(text, &error);
    if (!location) {
        return error;
    }
    if (location->kind == LedgerLocation::Kind::SQLite) {
        // The same form of the path as in open_mended(), or the event would be filed under a name
        // that the next opening does not look for.
        location->path = sqlite_file::canonical_path(location->path);
    }
    return record_log::append_event(record_log::station_log_path(), location->name(),
                                    record_log::event::FRESH, location->describe());
}

// First makes sure that the target is absent, set aside or empty, then notes a fresh start, opens
// the ledger and feeds it the logs. A ledger that already holds operations is refused before the
// fresh start is noted, so that refusal leaves no such event behind. An empty result means
// success.
QString rebuild_ledger(const QString& text, const QStringList& logs, const SayFn& say) {
    QString error;
    auto location = parse_ledger_location(text, &error);
    if (!location) {
        return error;
    }
    const QString log = record_log::station_log_path();
    const bool sqlite = location->kind == LedgerLocation::Kind::SQLite;
    if (sqlite) {
        location->path = sqlite_file::canonical_path(location->path);
    }
    // A missing SQLite file has nothing to check, while a PostgreSQL database has to be opened to
    // learn what it holds.
    if (!sqlite || QFileInfo::exists(location->path)) {
        // What is there: a damaged file is set aside, an empty ledger
        // filled, one that holds records refused: never overwritten.
        auto there = SqlLedger::open(*location);
        QString damage = there->read_problem();
        if (damage.isEmpty()) {
            // Run here without being asked, unlike in open_mended(): the choice between setting
            // aside, filling and refusing rests on the answer.
            damage = there->check_whole();
        }
        if (sqlite && there->lost()) {
            there.reset();
            if (const QString problem = set_aside_damaged(*location, damage, log, say);
                !problem.isEmpty()) {
                return problem;
            }
        } else if (!damage.isEmpty()) {
            // There is a problem, but the ledger is not a lost SQLite file, so it is neither moved
            // nor filled.
            return damage;
        } else {
            const qint64 held = there->operation_count(&error);
            // A negative count means that the count failed. It must not pass for an empty ledger,
            // which would then be filled.
            if (held < 0) {
                return error;
            }
            if (held > 0) {
                return sqlite ? QStringLiteral("%1 holds %2 operation(s), and a rebuild never "
                                               "overwrites a ledger: move it aside first, or "
                                               "name another with --ledger")
                                    .arg(location->describe())
                                    .arg(held)
                              : QStringLiteral("the %1 holds %2 operation(s): a rebuild needs "
                                               "an empty database")
                                    .arg(location->describe())
                                    .arg(held);
            }
        }
    }
    // Noted before the new ledger is opened, so that a log that cannot be written stops the
    // rebuild while nothing has been put in.
    if (const QString problem = record_log::append_event(log, location->name(),
                                                         record_log::event::FRESH,
                                                         QStringLiteral("rebuilt"));
        !problem.isEmpty()) {
        return problem;
    }
    // The object used for the check was destroyed at the end of its block, so this is a fresh
    // opening of a ledger now known to be absent or empty.
    auto ledger = SqlLedger::open(*location);
    for (const QString& note : ledger->notes()) {
        say(note);
    }
    if (const QString problem = ledger->write_problem(); !problem.isEmpty()) {
        return problem;
    }
    // Without a list the station's own log is the source. With one, only the logs named in it are
    // read, and the station's own counts only if it is among them.
    const QStringList from = logs.isEmpty() ? QStringList{log} : logs;
    const record_log::Rebuilt rebuilt = record_log::rebuild(from, *ledger);
    // The map holds, for each other ledger's name, how many records were passed over. They are
    // told to the user, since a wrong ledger name would show up here.
    for (auto other = rebuilt.other_ledgers.cbegin(); other != rebuilt.other_ledgers.cend(); ++other) {
        say(QStringLiteral("Left out: %1 record(s) of another ledger, %2.")
                .arg(other.value())
                .arg(other.key()));
    }
    if (rebuilt.damaged > 0) {
        say(QStringLiteral("WARNING: %1 line(s) are not records (a write cut short) and were left "
                           "out.")
                .arg(rebuilt.damaged));
    }
    // The counts show how far it came, for example 40 of 50 operations. Nothing is undone here.
    if (!rebuilt.problem.isEmpty()) {
        return QStringLiteral("%1 of %2 operation(s) went in: %3")
            .arg(rebuilt.recorded)
            .arg(rebuilt.operations)
            .arg(rebuilt.problem);
    }
    say(QStringLiteral("Rebuilt %1 from %2 record log(s): %3 operation(s).")
            .arg(ledger->where())
            .arg(from.size())
            .arg(rebuilt.operations));
    // Records from other logs are not in this station's yet: it is given
    // them at the next opening.
    QString problem;
    // The two lists are compared whole, so this also applies when the station's own log was named
    // together with others. Only a rebuild from that log alone leaves the mark untouched.
    if (const QString id = record_log::log_id(log, &problem); !id.isEmpty() && from != QStringList{log}) {
        ledger->set_log_whole(id, false);
    }
    return {};
}

}  // namespace skarvel
