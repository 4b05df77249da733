// The ledger in both backends, against a real SQLite file and a real
// PostgreSQL server: what is recorded comes back whole, a board's record
// keeps what a later run did not learn, claims admit one operation per
// board, pages cover every board once, a newer schema is only read, and
// failures are said in words without a crash or half a record.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <atomic>
#include <thread>

#include "core/records/record_log.h"
#include "core/records/record_replay.h"
#include "ledger/key_backup.h"
#include "ledger/sql_ledger.h"
#include "tests/support/ledger_backends.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/unprivileged.h"

namespace skarvel {
namespace {

using testing::Backend;
using testing::LedgerTest;

// Drives a ledger through claims, writes and reads with made-up operations, and compares what the
// database gives back. operation() and board() build a matching pair, with the board's time and
// key digest taken from the operation, so a test changes just the fields it is about. Calls that
// write return a problem text that is empty on success, while reads return their result and fill
// an error text. States such as an abandoned claim or another schema version are made with plain
// SQL behind the ledger's back. Later tests put a log file in front of the ledger and replay or
// rebuild from it.
const QDateTime kMorning = QDateTime::fromString("2026-12-16T08:00:00.000Z", Qt::ISODateWithMs);

// Each call gets a new random id, so two calls with equal arguments are still two operations. The
// minute decides which of two runs is newer: minute 5 starts at 08:05:00 and ends at 08:05:42. The
// MAC is stored exactly as given, which lets a test pass any spelling.
OperationRecord operation(const QString& mac, const QString& name = "full", int minute = 0) {
    OperationRecord op;
    op.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    op.mac = mac;
    op.port = "/dev/ttyUSB0";
    op.station = "bench-1";
    op.operation = name;
    op.started = kMorning.addSecs(60 * minute);
    op.ended = op.started.addSecs(42);
    op.success = true;
    op.message = "Full process completed";
    op.key_sha256 = QString(64, 'a');
    op.images = {{0x0, "bootloader.bin", 20480, QString(64, 'b'), true},
                 {0x10000, "app.bin", 917504, QString(64, 'c'), true}};
    op.efuse_before = "SPI_BOOT_CRYPT_CNT=0";
    op.efuse_after = "SPI_BOOT_CRYPT_CNT=1";
    op.skarvel_version = "4.1";
    op.tool_version = "5.3.1";
    return op;
}

// The board's last_seen is the end of the operation, so shifting the operation's minute also ages
// the board record. The first-seen time and the last operation's name and result are not set here;
// the tests expect the ledger to take them from the operation.
BoardRecord board(const QString& mac, const OperationRecord& op) {
    BoardRecord b;
    b.mac = mac;
    b.chip = "esp32s3";
    b.chip_description = "ESP32-S3 (QFN56) (revision v0.2)";
    b.last_seen = op.ended;
    b.key_sha256 = op.key_sha256;
    b.key_path = "/keys/4827E2123456.bin";
    b.key_station = "bench-1";
    b.encryption_on = true;
    b.protections = "JTAG disabled";
    b.reflashes_left = 1;
    b.burn_finished = true;
    return b;
}

class Ledger : public LedgerTest {
  protected:
    // Each call opens another ledger on the same location, so a test can close and reopen one or
    // hold two at once.
    std::unique_ptr<SqlLedger> open() { return SqlLedger::open(location_); }
};

SKARVEL_BOTH_BACKENDS(Ledger);

TEST_P(Ledger, WhatIsRecordedComesBackWhole) {
    auto ledger = open();
    ASSERT_EQ(ledger->write_problem(), "");
    const OperationRecord op = operation("48:27:e2:12:34:56");
    // The operation spells the MAC with colons in lower case and the board without colons in upper
    // case. The lookups below use two more spellings, and all four must lead to the same board.
    ASSERT_EQ(ledger->record(op, board("4827E2123456", op)), "");

    QString error;
    const auto found = ledger->find_board("48:27:E2:12:34:56", &error);
    ASSERT_TRUE(found) << error.toStdString();
    EXPECT_EQ(found->mac, "4827E2123456");
    EXPECT_EQ(found->chip_description, "ESP32-S3 (QFN56) (revision v0.2)");
    EXPECT_EQ(found->key_sha256, QString(64, 'a'));
    EXPECT_EQ(found->key_path, "/keys/4827E2123456.bin");
    EXPECT_EQ(found->encryption_on, true);
    EXPECT_EQ(found->reflashes_left, 1);
    EXPECT_EQ(found->burn_finished, true);
    EXPECT_EQ(found->last_operation, "full");
    EXPECT_TRUE(found->last_success);
    EXPECT_EQ(found->first_seen, op.started);  // its first operation's start

    const QList<OperationRecord> history = ledger->history("4827e2123456", &error);
    ASSERT_EQ(history.size(), 1) << error.toStdString();
    // The comparison covers the whole operation, images and times included. The MAC is the one
    // field that is expected back in another form than it was given.
    OperationRecord expected = op;
    expected.mac = "4827E2123456";
    EXPECT_EQ(history.first(), expected);

    // Recording the same operation again (a journal replayed twice) adds nothing.
    ASSERT_EQ(ledger->record(op, board("4827E2123456", op)), "");
    EXPECT_EQ(ledger->history("4827E2123456", &error).size(), 1);
    // An unknown board is no failure: the result is empty and so is the error, which lets a caller
    // tell "not there" from "could not be read".
    EXPECT_FALSE(ledger->find_board("00:00:00:00:00:01", &error));
    EXPECT_EQ(error, "");
}

TEST_P(Ledger, ALaterRunKeepsWhatItDidNotLearn) {
    auto ledger = open();
    const QString mac = "4827E2123456";
    const OperationRecord first = operation(mac);
    ASSERT_EQ(ledger->record(first, board(mac, first)), "");
    // A run that could not read the board's state, and burned no key.
    OperationRecord later = operation(mac, "chip_info", 5);
    later.success = false;
    later.message = "The chip's state could not be read";
    BoardRecord partial;
    partial.mac = mac;
    partial.last_seen = later.ended;
    ASSERT_EQ(ledger->record(later, partial), "");
    QString error;
    const auto found = ledger->find_board(mac, &error);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key_sha256, QString(64, 'a'));
    EXPECT_EQ(found->key_path, "/keys/4827E2123456.bin");
    EXPECT_EQ(found->chip, "esp32s3");
    EXPECT_EQ(found->encryption_on, true);
    EXPECT_EQ(found->protections, "JTAG disabled");
    EXPECT_EQ(found->reflashes_left, 1);
    EXPECT_EQ(found->last_operation, "chip_info");
    EXPECT_FALSE(found->last_success);
    EXPECT_EQ(found->first_seen, first.started);
    EXPECT_EQ(found->last_seen, later.ended);
    EXPECT_EQ(ledger->boards_with_key(QString(64, 'a'), &error), QStringList{ledger_mac(mac)});
    EXPECT_EQ(ledger->boards_with_key(QString(64, 'f'), &error), QStringList{});
    EXPECT_EQ(error, "");
}

TEST_P(Ledger, AnOlderRecordNeverRollsTheBoardBack) {
    // A record from a journal replayed late, or another station's slow
    // write, arrives after a newer one for the same board.
    auto ledger = open();
    const QString mac = "4827E2123456";
    // The newer run starts at 08:30 and is recorded first; the older one starts at 08:10 and
    // arrives second. The merge has to go by these times and not by the order of arrival.
    OperationRecord newer = operation(mac, "encrypt_flash", 30);
    BoardRecord now = board(mac, newer);
    now.key_sha256.clear();  // this run proved no key
    now.reflashes_left = 1;
    ASSERT_EQ(ledger->record(newer, now), "");
    OperationRecord older = operation(mac, "burn_key", 10);
    // These values contradict the newer record on purpose. If the late record won, the board would
    // go back to unencrypted with three reflashes left.
    BoardRecord then = board(mac, older);
    then.encryption_on = false;
    then.burn_finished = false;
    then.reflashes_left = 3;
    ASSERT_EQ(ledger->record(older, then), "");
    QString error;
    const auto found = ledger->find_board(mac, &error);
    ASSERT_TRUE(found) << error.toStdString();
    EXPECT_EQ(found->last_operation, "encrypt_flash");
    EXPECT_EQ(found->encryption_on, true);
    EXPECT_EQ(found->burn_finished, true);
    EXPECT_EQ(found->reflashes_left, 1);
    // The two times move independently: last_seen stays at 08:30:42, while first_seen goes back to
    // 08:10:00, because the late record tells of an earlier start.
    EXPECT_EQ(found->last_seen, newer.ended);
    EXPECT_EQ(found->first_seen, older.started);
    // The key the older run burned is recorded, as none was.
    EXPECT_EQ(found->key_sha256, QString(64, 'a'));
    EXPECT_EQ(ledger->history(mac, &error).size(), 2);
}

TEST_P(Ledger, AClaimAdmitsOneOperationPerBoard) {
    auto ledger = open();
    const QString mac = "4827E2123456";
    QString took_over;
    ASSERT_EQ(ledger->claim(mac, "op-1", "bench-1", &took_over), "");
    EXPECT_EQ(took_over, "");
    // A claim belongs to an operation id, so asking again with the same id succeeds and an
    // operation may repeat its claim.
    EXPECT_EQ(ledger->claim(mac, "op-1", "bench-1", &took_over), "");  // its own claim again
    // The refusal has to name the station that holds the board, and it writes the MAC with colons
    // although it was passed without them.
    const QString refused = ledger->claim(mac, "op-2", "bench-2", &took_over);
    EXPECT_TRUE(refused.startsWith("Board 48:27:E2:12:34:56 is being prepared by bench-1"))
        << refused.toStdString();
    EXPECT_TRUE(refused.contains("nothing was burned")) << refused.toStdString();
    EXPECT_TRUE(refused.contains("ledger release 48:27:E2:12:34:56")) << refused.toStdString();

    // The record of the claiming operation releases it.
    OperationRecord op = operation(mac);
    // The record releases the claim because its id equals the claiming one. The random id from
    // operation() has to be replaced for that; without it the claim of op-2 below would be
    // refused.
    op.id = "op-1";
    ASSERT_EQ(ledger->record(op, board(mac, op)), "");
    ASSERT_EQ(ledger->claim(mac, "op-2", "bench-2", &took_over), "");

    // Released by hand, saying whose claim it was.
    QString released_from;
    ASSERT_EQ(ledger->release(mac, &released_from), "");
    EXPECT_EQ(released_from, "bench-2");
    EXPECT_EQ(ledger->claim(mac, "op-3", "bench-3", &took_over), "");
    // Releasing a board that nobody claimed is answered with a problem text rather than passed
    // over in silence.
    EXPECT_NE(ledger->release("00:00:00:00:00:09", &released_from), "");
}

// Runs `statement` on the ledger's database from a connection of its own.
void alter(const LedgerLocation& location, Backend backend, const QString& statement) {
    {
        // The connection has its own name, so it does not replace another one in Qt's global list.
        // The inner block ends the lives of the query and the database handle before
        // removeDatabase(), which Qt requires of a connection being removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(
            backend == Backend::SQLite ? "QSQLITE" : "QPSQL", "alter");
        // SQLite takes the file's path as its database name, PostgreSQL the name on the server.
        // The host and user below mean nothing to SQLite.
        db.setDatabaseName(backend == Backend::SQLite ? location.path : location.database);
        db.setHostName(location.host);
        db.setUserName(location.user);
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase("alter");
}

TEST_P(Ledger, AClaimLeftByADeadProcessOrStationIsTakenOverAloud) {
    auto ledger = open();
    const QString mac = "4827E2123456";
    QString took_over;
    // A process of this machine that was killed before it could record.
    ASSERT_EQ(ledger->claim(mac, "op-killed", "bench-1", &took_over), "");
    // (Above the largest process number Linux hands out.)
    alter(location_, GetParam(), "UPDATE boards SET claim_pid = 4999999");
    // The claim is only moments old, so its age cannot be why it gives way. It was made on this
    // machine, where the process number can be checked, and a process that no longer runs frees
    // the board at once.
    ASSERT_EQ(ledger->claim(mac, "op-next", "bench-1", &took_over), "");
    EXPECT_TRUE(took_over.contains("left by a process of this station that no longer runs"))
        << took_over.toStdString();

    // Another station's claim, from long ago.
    alter(location_, GetParam(),
          "UPDATE boards SET claimed_by = 'bench-dead', claim_machine = 'elsewhere', "
          "claimed_at = '2026-01-01T00:00:00.000Z'");
    // This claim names another machine, so its process number says nothing here and its age
    // decides. January lies far beyond the 12-hour limit.
    ASSERT_EQ(ledger->claim(mac, "op-new", "bench-2", &took_over), "");
    EXPECT_EQ(took_over.toStdString(),
              "the claim of bench-dead on this board since 2026-01-01 00:00:00 UTC was older "
              "than 12 hours and was taken over");
    // A recent claim of another machine stands, whatever its process number.
    alter(location_, GetParam(),
          "UPDATE boards SET claimed_by = 'bench-9', claim_machine = 'elsewhere', "
          "claim_pid = 999999999, claimed_at = '2099-01-01T00:00:00.000Z'");
    // The process number is as impossible as the one above, yet must not be looked up for a
    // foreign machine. The year 2099 keeps the claim from reaching the age limit whenever the test
    // runs.
    EXPECT_NE(ledger->claim(mac, "op-later", "bench-2", &took_over), "");
}

TEST_P(Ledger, TwoConnectionsClaimingOneBoardAtOnceGetItOnce) {
    // Two stations racing for the same board: each in its own connection
    // (its own thread), many times over.
    auto first = open();
    auto second = open();
    for (int round = 0; round < 20; ++round) {
        // Each round uses a fresh board, for example 000000000007 in round 7, so no claim from an
        // earlier round has to be released first.
        const QString mac = QStringLiteral("0000000000%1").arg(round, 2, 10, QLatin1Char('0'));
        // Both threads may count at the same moment, so the counters are atomic.
        std::atomic<int> won{0};
        std::atomic<int> refused{0};
        auto race = [&](SqlLedger* ledger, const QString& station) {
            QString took_over;
            const QString result = ledger->claim(mac, station + "-op", station, &took_over);
            (result.isEmpty() ? won : refused)++;
            // Losing the race must come out as the ordinary refusal. A busy database or a failed
            // transaction would also return a text, and counting that as a refusal would hide it.
            if (!result.isEmpty() && !result.contains("is being prepared by")) {
                ADD_FAILURE() << result.toStdString();
            }
        };
        std::thread a(race, first.get(), QStringLiteral("bench-a"));
        std::thread b(race, second.get(), QStringLiteral("bench-b"));
        a.join();
        b.join();
        // One win and one refusal account for both threads. Two wins would mean two operations on
        // one board, and two refusals would leave the board to nobody.
        EXPECT_EQ(won.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), 1) << "round " << round;
    }
}

TEST_P(Ledger, PagesCoverEveryBoardOnceNewestFirst) {
    auto ledger = open();
    for (int i = 0; i < 25; ++i) {
        const QString mac = QStringLiteral("AABBCC0000%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
        OperationRecord op = operation(mac, "full", i % 7);  // several boards share a time
        BoardRecord b = board(mac, op);
        b.chip = i < 5 ? "esp32c3" : "esp32s3";
        if (i >= 5) {
            // Fingerprints that happen to hold "C3" are not C3 boards.
            op.key_sha256 = b.key_sha256 = QString(60, 'a') + "c3c3";
        }
        ASSERT_EQ(ledger->record(op, b), "");
    }
    QString error;
    QStringList seen;
    QDateTime previous;
    std::optional<BoardPageKey> after;
    for (;;) {
        const QList<BoardRecord> page = ledger->boards({}, after, 10, &error);
        ASSERT_EQ(error, "");
        for (const BoardRecord& b : page) {
            EXPECT_FALSE(seen.contains(b.mac)) << b.mac.toStdString();
            if (previous.isValid()) {
                EXPECT_LE(b.last_seen, previous);
            }
            previous = b.last_seen;
            seen << b.mac;
        }
        if (page.size() < 10) {
            break;
        }
        after = SqlLedger::page_key(page.last());
    }
    EXPECT_EQ(seen.size(), 25);
    // The filter finds by MAC as people write it, by chip and by station.
    EXPECT_EQ(ledger->boards("aa:bb:cc:00:00:0a", {}, 50, &error).size(), 1);
    EXPECT_EQ(ledger->boards("AA-BB-CC-00-00-0A", {}, 50, &error).size(), 1);
    EXPECT_EQ(ledger->boards("aa-bb-cc-00", {}, 50, &error).size(), 25);
    EXPECT_EQ(ledger->boards("c3", {}, 50, &error).size(), 5);
    EXPECT_EQ(ledger->boards("aaaac3c3", {}, 50, &error).size(), 20);  // a fingerprint's end
    EXPECT_EQ(ledger->boards("bench-1", {}, 50, &error).size(), 25);
    EXPECT_EQ(ledger->boards("100%", {}, 50, &error).size(), 0);  // no wildcard
    EXPECT_EQ(error, "");
}

TEST_P(Ledger, ALedgerOfANewerSkarvelIsReadNotWritten) {
    {
        // The block closes this ledger before the version is raised, so the change is found by a
        // fresh open and not by a connection that already knows the schema.
        auto ledger = open();
        const OperationRecord op = operation("4827E2123456");
        ASSERT_EQ(ledger->record(op, board("4827E2123456", op)), "");
    }
    if (GetParam() == Backend::SQLite) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "newer");
        db.setDatabaseName(location_.path);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec("UPDATE skarvel_schema SET version = 99"));
        db.close();
        // The handle is declared in the same block as removeDatabase(), so it is emptied by hand
        // to give up its hold on the connection first.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("newer");
    } else {
        ASSERT_EQ(testing::postgres_admin(database_, "UPDATE skarvel_schema SET version = 99"), "");
    }
    auto ledger = open();
    EXPECT_TRUE(ledger->read_only());
    const QString problem = ledger->write_problem();
    EXPECT_TRUE(problem.contains(QStringLiteral("was written by a newer Skarvel (its schema is "
                                                "version 99; this Skarvel knows up to %1)")
                                     .arg(LEDGER_SCHEMA_VERSION)))
        << problem.toStdString();
    QString error;
    EXPECT_TRUE(ledger->find_board("4827E2123456", &error));  // still read
    QString took_over;
    // Refused writes return the very text of write_problem(), so a caller sees one explanation
    // whichever call it made.
    EXPECT_EQ(ledger->claim("4827E2123456", "x", "bench", &took_over), problem);
    const OperationRecord op = operation("4827E2123456");
    EXPECT_EQ(ledger->record(op, std::nullopt), problem);
    // The count is still one, which shows that the refused record left nothing behind.
    EXPECT_EQ(ledger->history("4827E2123456", &error).size(), 1);
}

TEST_P(Ledger, TheRecordLogGoesIntoItsOwnLedgerOnceFromWhereItLastStopped) {
    testing::TempTree station;
    const QString log = station.path("station-records.jsonl");
    auto ledger = open();
    // Log lines carry the name of the ledger they are meant for, and a replay takes the lines that
    // match its own ledger. One log can therefore serve several ledgers.
    const QString name = ledger->name();
    const OperationRecord a = operation("4827E2123456");
    const OperationRecord b = operation("4827E2654321", "burn_key", 3);
    const OperationRecord demo = operation("4827E2999999", "full", 4);
    ASSERT_EQ(record_log::append(log, name, {{a, board("4827E2123456", a)}, {b, std::nullopt}}), "");
    // A demo's board, in a ledger of its own: never in this one.
    ASSERT_EQ(record_log::append(log, "sqlite:/demo/ledger.sqlite", {{demo, std::nullopt}}), "");
    EXPECT_EQ(QFile(log).permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteOther),
              QFile::Permissions());

    // A ledger that cannot be written keeps every record waiting.
    LedgerLocation nowhere = location_;
    if (GetParam() == Backend::SQLite) {
        // A file full of one letter lacks the header of an SQLite database; for PostgreSQL a
        // database that does not exist plays the same part.
        nowhere.path = station.write("not-a-ledger.sqlite", QByteArray(4096, 'x'));
    } else {
        nowhere.database = "no_such_database";
    }
    // Opening gives back an object even when the ledger cannot be used, and its name still works.
    // That is what allows records to be appended for it and wait.
    auto broken = SqlLedger::open(nowhere);
    const QString broken_log = station.path("broken-records.jsonl");
    ASSERT_EQ(record_log::append(broken_log, broken->name(), {{a, std::nullopt}, {b, std::nullopt}}), "");
    const record_log::Replayed failed = record_log::replay(broken_log, *broken);
    EXPECT_EQ(failed.recorded, 0);
    EXPECT_EQ(failed.waiting, 2);
    EXPECT_TRUE(failed.ledger_failed);
    EXPECT_FALSE(failed.problem.isEmpty());

    const record_log::Replayed replayed = record_log::replay(log, *ledger);
    // Two of the three lines are recorded. The demo's line belongs elsewhere and is not counted as
    // waiting either.
    EXPECT_EQ(replayed.recorded, 2);
    EXPECT_EQ(replayed.waiting, 0);
    QString error;
    EXPECT_EQ(ledger->history("4827E2123456", &error).size(), 1);
    EXPECT_EQ(ledger->history("4827E2654321", &error).size(), 1);
    EXPECT_TRUE(ledger->history("4827E2999999", &error).isEmpty());
    EXPECT_EQ(ledger->find_board("4827E2123456", &error)->key_sha256, QString(64, 'a'));
    // From its mark on: nothing is read twice.
    const auto mark = ledger->log_mark(record_log::read(log).id, &error);
    ASSERT_TRUE(mark) << error.toStdString();
    EXPECT_EQ(mark->bytes, QFileInfo(log).size());
    EXPECT_EQ(record_log::replay(log, *ledger).recorded, 0);

    // A line a crash cut short holds up no later record, and stays.
    {
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // The fragment has no line end. The next append has to begin a line of its own, or its
        // record would be joined to the fragment and lost with it.
        file.write("{\"ledger\": \"" + name.toUtf8() + "\", \"operation\": {\"id\": \"cut-");
    }
    const OperationRecord c = operation("4827E2777777", "chip_info", 5);
    ASSERT_EQ(record_log::append(log, name, {{c, std::nullopt}}), "");
    const record_log::Replayed partial = record_log::replay(log, *ledger);
    // The fragment is counted as damaged and the record behind it still goes in, so one bad line
    // does not stop a replay.
    EXPECT_EQ(partial.recorded, 1);
    EXPECT_EQ(partial.damaged, 1);
    EXPECT_EQ(ledger->history("4827E2777777", &error).size(), 1);

    // The same records in another log (a copy restored): nothing doubles.
    const QString copy = station.path("copy.jsonl");
    ASSERT_EQ(record_log::append(copy, name, {{a, board("4827E2123456", a)}}), "");
    // This log has no earlier replay to go by, so what prevents a double entry is the operation's
    // id, which the ledger already holds.
    EXPECT_EQ(record_log::replay(copy, *ledger).recorded, 0);
    EXPECT_EQ(ledger->history("4827E2123456", &error).size(), 1);
}

// A ledger of the version before record logs: brought to this version, its
// records are copied into the station's log, which can then rebuild it
// whole.
TEST_P(Ledger, ALedgerFromBeforeRecordLogsIsCopiedIntoTheLogAndRebuildsWhole) {
    const QString log = record_log::station_log_path();
    {
        auto made = open();
        const OperationRecord a = operation("4827E2123456");
        OperationRecord b = operation("4827E2123456", "encrypt_flash", 20);
        b.images << ImageRecord{0x20000, "data.bin", 4096, QString(64, 'd'), true};
        ASSERT_EQ(made->record(a, board("4827E2123456", a)), "");
        ASSERT_EQ(made->record(b, board("4827E2123456", b)), "");
        const OperationRecord c = operation("4827E2654321", "chip_info", 30);
        ASSERT_EQ(made->record(c, std::nullopt), "");
        // More operations than one page of the copy takes.
        QList<LedgerRecord> many;
        for (int i = 0; i < 1100; ++i) {
            many << LedgerRecord{operation(QStringLiteral("4827E3%1").arg(i, 6, 10, QLatin1Char('0')),
                                           "chip_info", 40),
                                 std::nullopt};
        }
        ASSERT_EQ(made->record_all(many), "");
    }
    // Back to the version before: no write proofs, no log marks, no modes,
    // no coverage.
    const QStringList downgrade{"ALTER TABLE operations DROP COLUMN coverage",
                                "ALTER TABLE boards DROP COLUMN mode",
                                "ALTER TABLE boards DROP COLUMN flash_bytes",
                                "ALTER TABLE operations DROP COLUMN run_id",
                                "ALTER TABLE operations DROP COLUMN proof",
                                "DROP TABLE record_log_marks", "UPDATE skarvel_schema SET version = 1"};
    if (GetParam() == Backend::SQLite) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "older");
        db.setDatabaseName(location_.path);
        ASSERT_TRUE(db.open());
        for (const QString& statement : downgrade) {
            ASSERT_TRUE(QSqlQuery(db).exec(statement)) << statement.toStdString();
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("older");
    } else {
        for (const QString& statement : downgrade) {
            ASSERT_EQ(testing::postgres_admin(database_, statement), "");
        }
    }
    QFile::remove(log);  // the station had no log then

    auto upgraded = open();
    ASSERT_EQ(upgraded->read_problem(), "");
    const QStringList before = testing::ledger_dump(*upgraded);
    const record_log::Held held = record_log::held(log, upgraded->name());
    EXPECT_EQ(held.coverage, record_log::Coverage::Whole);
    EXPECT_EQ(held.records, 1103);
    upgraded.reset();

    // Lost, and made again from the log alone.
    if (GetParam() == Backend::SQLite) {
        ASSERT_TRUE(QFile::rename(location_.path, location_.path + ".lost"));
    } else {
        ASSERT_EQ(testing::postgres_admin("postgres",
                                          QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(database_)),
                  "");
        ASSERT_EQ(testing::postgres_admin("postgres", "CREATE DATABASE " + database_), "");
    }
    auto rebuilt = open();
    const record_log::Rebuilt from_log = record_log::rebuild({log}, *rebuilt);
    EXPECT_EQ(from_log.problem, "");
    EXPECT_EQ(from_log.operations, 1103);
    EXPECT_EQ(testing::ledger_dump(*rebuilt), before);
}

// Two files with one id (a station cloned from a disk image, a log restored
// from a copy): a mark made in one is not trusted in the other, so no
// record of it is skipped. Replays also cross the batches they go in by.
TEST_P(Ledger, AMarkIsTrustedOnlyInTheFileItWasMadeIn) {
    testing::TempTree station;
    const QString first = station.path("first.jsonl");
    const QString clone = station.path("clone.jsonl");
    auto ledger = open();
    QList<LedgerRecord> many;
    for (int i = 0; i < 1200; ++i) {
        many << LedgerRecord{operation(QStringLiteral("4827E2%1").arg(i, 6, 10, QLatin1Char('0'))),
                             std::nullopt};
    }
    ASSERT_EQ(record_log::append(first, ledger->name(), many), "");
    // The clone: the same first line, then lines of its own, longer.
    QFile source(first);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    // The first line holds the log's id. Copying it unchanged gives both files the same id, as
    // happens with a cloned disk.
    const QByteArray header = source.readLine();
    QByteArray cloned = header;
    QList<OperationRecord> own;
    for (int i = 0; i < 3; ++i) {
        own << operation(QStringLiteral("4827E2FF00%1").arg(i, 2, 10, QLatin1Char('0')), "chip_info", 40 + i);
        QByteArray line = record_log::record_json({own.last(), std::nullopt});
        // Position 1 is just behind the opening brace, so the ledger's name becomes the first
        // field of the object. Without it the replay could not tell which ledger the line is for.
        line.insert(1, "\"ledger\":\"" + ledger->name().toUtf8() + "\",");
        cloned += line;
    }
    // The blanks make the clone longer than the first log, so the first log's mark falls inside
    // them, behind the three records. A replay that trusted the mark would start there and miss
    // all three, and file length alone cannot reveal the mix-up.
    cloned += QByteArray(int(QFileInfo(first).size()), ' ') + '\n';
    QFile out(clone);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(cloned);
    out.close();

    // This replay goes first because it leaves the mark that the clone's replay must then
    // disregard.
    const record_log::Replayed all = record_log::replay(first, *ledger);
    EXPECT_EQ(all.recorded, 1200);
    EXPECT_EQ(all.waiting, 0);
    const record_log::Replayed other = record_log::replay(clone, *ledger);
    EXPECT_EQ(other.recorded, 3);
    QString error;
    for (const OperationRecord& op : own) {
        EXPECT_EQ(ledger->history(op.mac, &error).size(), 1) << op.mac.toStdString();
    }
}

TEST_P(Ledger, AJournalOfAnEarlierVersionIsTakenInOnce) {
    testing::TempTree keys;
    testing::TempTree station;
    const QString log = station.path("station-records.jsonl");
    const OperationRecord a = operation("4827E2123456");
    QByteArray journal = record_log::record_json({a, board("4827E2123456", a)});
    journal += "{\"operation\": {\"id\": \"cut";  // cut short by a crash: kept in the file
    keys.write(record_log::OLD_JOURNAL_NAME, journal);
    auto ledger = open();

    // The same folder is given twice, yet its journal must count once. The cut line is neither
    // counted nor reported as a problem.
    const record_log::TakenIn taken =
        record_log::take_in_journals(log, ledger->name(), {keys.path(), keys.path()});
    EXPECT_EQ(taken.records, 1);
    EXPECT_EQ(taken.problem, "");
    EXPECT_FALSE(QFileInfo::exists(keys.path(record_log::OLD_JOURNAL_NAME)));
    // The journal is renamed, not deleted. Its content stays byte for byte, cut line included, and
    // under the new name a later call no longer finds it.
    QFile kept(keys.path(QString(record_log::OLD_JOURNAL_NAME) + ".taken-in"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), journal);
    // Taking in a journal moves its records into the log; it takes a replay to bring them into the
    // ledger.
    EXPECT_EQ(record_log::replay(log, *ledger).recorded, 1);
    QString error;
    EXPECT_EQ(ledger->find_board("4827E2123456", &error)->key_sha256, QString(64, 'a'));
    EXPECT_EQ(record_log::take_in_journals(log, ledger->name(), {keys.path()}).records, 0);
}

TEST_P(Ledger, FailuresAreSaidInWordsWithoutACrash) {
    if (GetParam() == Backend::PostgreSQL) {
        const struct {
            const char* name;
            LedgerLocation location;
            const char* password;
            const char* words;
        } cases[] = {
            {"no server at that socket", {LedgerLocation::Kind::PostgreSQL, {}, "/nonexistent",
                                          5432, "boards", "skarvel", {}}, nullptr,
             "cannot be reached"},
            {"no such database", {LedgerLocation::Kind::PostgreSQL, {}, location_.host, 5432,
                                  "no_such_database", "skarvel", {}}, nullptr,
             "does not exist: create it"},
            {"a wrong password", {LedgerLocation::Kind::PostgreSQL, {}, location_.host, 5432,
                                  database_, "skarvel_pw", {}}, "wrong",
             "refused the password"},
            {"no password at all", {LedgerLocation::Kind::PostgreSQL, {}, location_.host, 5432,
                                    database_, "skarvel_pw", {}}, "",
             "asks for a password"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            testing::ScopedEnv password("PGPASSWORD",
                                        c.password ? QString::fromLatin1(c.password) : QString());
            // Without this, a password file of the user who runs the tests could supply a password
            // and change the outcome of the cases about passwords.
            testing::ScopedEnv passfile("PGPASSFILE", "/nonexistent");
            auto ledger = SqlLedger::open(c.location);
            const QString problem = ledger->write_problem();
            EXPECT_TRUE(problem.contains(c.words)) << problem.toStdString();
            // The message about a refused password must not contain the password. The second
            // condition limits the check to the case that uses it.
            EXPECT_FALSE(problem.contains("wrong") && QString(c.password) == "wrong")
                << "the password is repeated";
            QString error;
            EXPECT_FALSE(ledger->find_board("4827E2123456", &error));
            // A read on an unusable ledger gives the same explanation as a write, so an empty
            // result is not mistaken for an unknown board.
            EXPECT_EQ(error, problem);
        }
        // The right password (from libpq's environment, never from Skarvel).
        testing::ScopedEnv password("PGPASSWORD", "the-right-one");
        // This role is not the one that owns the tests' database, so it needs rights on the schema
        // before it can open the ledger for writing.
        ASSERT_EQ(testing::postgres_admin(database_, "GRANT ALL ON SCHEMA public TO skarvel_pw"), "");
        LedgerLocation right = location_;
        right.user = "skarvel_pw";
        EXPECT_EQ(SqlLedger::open(right)->write_problem(), "");

        // The server drops the connection between two operations: the next
        // one connects again.
        auto ledger = open();
        ASSERT_EQ(ledger->write_problem(), "");
        // The command ends every other session on this database. The condition on pg_backend_pid()
        // keeps it from ending its own before it can answer.
        ASSERT_EQ(testing::postgres_admin(
                      "postgres",
                      QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                     "WHERE datname = '%1' AND pid <> pg_backend_pid()")
                          .arg(database_)),
                  "");
        const OperationRecord op = operation("4827E2123456");
        // The ledger object still holds the dead connection and finds out when it is used. The
        // record has to go in all the same, without the caller opening anything anew.
        EXPECT_EQ(ledger->record(op, board("4827E2123456", op)), "");
        return;
    }
    // A file that is not a database.
    testing::TempTree tree;
    LedgerLocation damaged = location_;
    damaged.path = tree.write("damaged.sqlite", QByteArray(8192, '\x5a'));
    const QString problem = SqlLedger::open(damaged)->write_problem();
    EXPECT_TRUE(problem.contains("is damaged")) << problem.toStdString();
    EXPECT_TRUE(problem.contains("move it aside")) << problem.toStdString();

    // A file another program keeps locked for writing.
    testing::ScopedEnv fast("SKARVEL_TIMEOUT_SCALE", "0.05");
    auto ledger = open();
    // The tables have to exist before the lock is taken, or the failure would come from creating
    // them instead of from the record.
    ASSERT_EQ(ledger->write_problem(), "");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "holder");
        db.setDatabaseName(location_.path);
        ASSERT_TRUE(db.open());
        QSqlQuery hold(db);
        // An exclusive transaction keeps other connections from writing until the rollback, so the
        // record below has to give up after its wait.
        ASSERT_TRUE(hold.exec("BEGIN EXCLUSIVE"));
        const OperationRecord op = operation("4827E2123456");
        const QString locked = ledger->record(op, board("4827E2123456", op));
        EXPECT_TRUE(locked.contains("is locked by another program")) << locked.toStdString();
        hold.exec("ROLLBACK");
        db.close();
    }
    QSqlDatabase::removeDatabase("holder");
    QString error;
    // With the lock gone the ledger can be read again, and the refused record must have left no
    // operation in it.
    EXPECT_TRUE(ledger->history("4827E2123456", &error).isEmpty()) << "half a record";
}

TEST_P(Ledger, AFolderThatCannotBeWrittenIsSaidAsThat) {
    if (GetParam() == Backend::PostgreSQL) {
        GTEST_SKIP() << "a file permission case";
    }
    // The superuser is not bound by permission bits, so the test needs an ordinary user to mean
    // anything. On false there is nothing left to do in this process.
    if (!testing::continue_unprivileged()) {
        return;
    }
    testing::TempTree tree;
    const QString closed = tree.mkdir("closed");
    // The folder may be read and entered but not changed, so the subfolder that the ledger file
    // needs cannot be created in it.
    QFile::setPermissions(closed, QFile::ReadOwner | QFile::ExeOwner);
    LedgerLocation location = location_;
    location.path = closed + "/sub/ledger.sqlite";
    const QString problem = SqlLedger::open(location)->write_problem();
    // The problem text is already in hand, so the write permission is given back before the check,
    // which leaves the temporary tree removable.
    QFile::setPermissions(closed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(problem.contains("cannot be made (check its permissions")) << problem.toStdString();
}

TEST_P(Ledger, KeyFilesAreCheckedAndBackedUpWithAManifest) {
    testing::TempTree keys;
    const QByteArray key_a(32, '\x11');
    const QByteArray key_b(32, '\x22');
    const QString path_a = keys.write("k/4827E2123456.bin", key_a);
    // A backup into one folder meets two files of the same name with different keys. Copying by
    // name alone would overwrite one key with the other.
    const QString path_b = keys.write("other/4827E2123456.bin", key_b);  // same name, other key
    const QString path_gone = keys.path("k/4827E2000000.bin");
    const auto sha = [](const QByteArray& bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    auto ledger = open();
    const struct {
        const char* mac;
        QString path;
        QString sha;
        const char* station;
        KeyFileStatus status;
    } boards[] = {
        {"4827E2123456", path_a, sha(key_a), "bench-1", KeyFileStatus::Present},
        {"4827E2123457", path_b, sha(key_b), "bench-1", KeyFileStatus::Present},
        {"4827E2123458", path_a, sha(key_b), "bench-1", KeyFileStatus::Differs},
        {"4827E2000000", path_gone, sha(key_a), "bench-1", KeyFileStatus::Missing},
        {"4827E2999999", "/elsewhere/k.bin", sha(key_a), "bench-2", KeyFileStatus::Elsewhere},
    };
    for (const auto& b : boards) {
        OperationRecord op = operation(b.mac);
        BoardRecord record = board(b.mac, op);
        record.key_path = b.path;
        record.key_sha256 = b.sha;
        record.key_station = b.station;
        ASSERT_EQ(ledger->record(op, record), "");
        QString error;
        // The station is judged before the file: the last board's path does not exist here, yet it
        // counts as Elsewhere and not as Missing. For this station's own boards, a file that is
        // there is Present when its digest equals the recorded one and Differs otherwise.
        EXPECT_EQ(key_file_status(*ledger->find_board(b.mac, &error), "bench-1"), b.status) << b.mac;
    }
    const QString target = keys.path("backup");
    const KeyBackup backup = backup_keys(*ledger, "bench-1", target);
    EXPECT_EQ(backup.problem, "");
    EXPECT_EQ(backup.copied, 2);
    // Of five boards, the two with the right file are copied. The one with a differing file and
    // the one with none are listed here, and the other station's board appears in neither number.
    EXPECT_EQ(backup.missing.size(), 2) << backup.missing.join('\n').toStdString();
    QFile manifest(backup.manifest);
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(manifest.readAll()).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    for (const QString& line : lines) {
        // A manifest line has three fields with two spaces between them; the first is the digest
        // and the second the copy's name inside the backup folder.
        const QStringList parts = line.split("  ");
        ASSERT_EQ(parts.size(), 3) << line.toStdString();
        QFile copy(QDir(target).filePath(parts[1]));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << parts[1].toStdString();
        // The digest is computed from the copy and not from the source file, so this also proves
        // that the two equal names kept their own keys.
        EXPECT_EQ(sha(copy.readAll()), parts[0]);
        EXPECT_EQ(copy.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }
    // Backing up again into the same folder changes nothing and loses nothing.
    EXPECT_EQ(backup_keys(*ledger, "bench-1", target).copied, 2);
    // Three files are the two keys and the manifest. A second backup that added renamed copies or
    // another manifest would raise the number.
    EXPECT_EQ(QDir(target).entryList(QDir::Files).size(), 3);
}

}  // namespace
}  // namespace skarvel
