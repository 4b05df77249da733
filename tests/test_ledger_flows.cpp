// A key per board and the device ledger, end to end on simulated boards
// through the command line, against a SQLite file and a PostgreSQL server:
// each board gets and keeps its own key, the four decisions before a key
// is made, the wrong key refused before a write, nothing burned while the
// ledger is down, a lost record kept and replayed, one claim per board.

#include <gtest/gtest.h>

#include <tuple>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <csignal>

#include "ledger/sql_ledger.h"
#include "tests/support/ledger_backends.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_boards.h"

namespace skarvel {
namespace {

using testing::Backend;

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);

struct CliRun {
    int status = -1;
    QString out;
    QString err;
};

QString file_sha(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

class LedgerFlows : public testing::LedgerTest {
  protected:
    void SetUp() override {
        LedgerTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        keys_ = tree_.mkdir("keys");
    }

    // A board on `port` with firmware for its chip in build-<port>.
    QString board(const QString& port, const QString& chip, const QString& mac) {
        sim_.create(port, chip, mac);
        const QString build = tree_.path("build-" + port);
        sim_.control({"sample-firmware", "--output", build, "--chip", chip});
        return build;
    }

    QProcess* start(const QStringList& args, const QString& ledger = {},
                    const QString& timeout_scale = {}, const QStringList& station = {}) {
        auto* process = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKARVEL_LEDGER", ledger.isEmpty() ? ledger_text() : ledger);
        env.insert("SKARVEL_RECORD_LOG", log());
        // Another station: its name and its record log.
        if (station.size() == 2) {
            env.insert("SKARVEL_STATION", station[0]);
            env.insert("SKARVEL_RECORD_LOG", station[1]);
        }
        if (!timeout_scale.isEmpty()) {
            env.insert("SKARVEL_TIMEOUT_SCALE", timeout_scale);
        }
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(tree_.path());
        process->start(kCli, args);
        process->closeWriteChannel();
        return process;
    }

    CliRun finish(QProcess* process) {
        EXPECT_TRUE(process->waitForFinished(180000));
        CliRun run{process->exitCode(), QString::fromUtf8(process->readAllStandardOutput()),
                   QString::fromUtf8(process->readAllStandardError())};
        delete process;
        return run;
    }

    CliRun cli(const QStringList& args, const QString& ledger = {}) {
        return finish(start(args, ledger));
    }

    // The full process on a board, its key picked by board.
    CliRun full(const QString& port, const QString& chip, const QString& build) {
        return cli({"full", "-p", port, "--chip", chip, "--key-per-board", keys_, "--build-dir",
                    build, "--yes", "--no-boot-watch"});
    }

    std::unique_ptr<SqlLedger> ledger() { return SqlLedger::open(location_); }
    // This station's record log.
    QString log() const { return tree_.path("station-records.jsonl"); }

    int burns(const QString& port) { return int(sim_.burns(port).size()); }

    // The ledger goes away: another program holds the SQLite file, or the
    // server loses the database.
    void take_ledger_away() {
        if (GetParam() == Backend::SQLite) {
            holder_ = QSqlDatabase::addDatabase("QSQLITE", "holder");
            holder_.setDatabaseName(location_.path);
            ASSERT_TRUE(holder_.open());
            ASSERT_TRUE(QSqlQuery(holder_).exec("BEGIN EXCLUSIVE"));
        } else {
            ASSERT_EQ(testing::postgres_admin(
                          "postgres", QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(database_)),
                      "");
        }
    }
    // And comes back (an empty database on the server).
    void bring_ledger_back() {
        if (GetParam() == Backend::SQLite) {
            QSqlQuery(holder_).exec("ROLLBACK");
            holder_.close();
            holder_ = QSqlDatabase();
            QSqlDatabase::removeDatabase("holder");
        } else {
            ASSERT_EQ(testing::postgres_admin("postgres", "CREATE DATABASE " + database_), "");
        }
    }

    testing::SimBoards sim_;
    QString keys_;
    QSqlDatabase holder_;
};

SKARVEL_BOTH_BACKENDS(LedgerFlows);

TEST_P(LedgerFlows, EachBoardOfThreeChipFamiliesGetsAndKeepsItsOwnKey) {
    const struct {
        const char* port;
        const char* chip;
        const char* mac;
    } boards[] = {
        {"SIM-A", "esp32", "24:0a:c4:00:00:01"},
        {"SIM-B", "esp32s3", "48:27:e2:00:00:02"},
        {"SIM-C", "esp32c6", "40:4c:ca:00:00:03"},
    };
    QStringList shas;
    for (const auto& b : boards) {
        SCOPED_TRACE(b.chip);
        const QString build = board(b.port, b.chip, b.mac);
        const CliRun run = full(b.port, b.chip, build);
        ASSERT_EQ(run.status, 0) << run.out.toStdString() << run.err.toStdString();
        const QString mac = ledger_mac(b.mac);
        const QString key = QDir(keys_).filePath(mac + ".bin");
        ASSERT_TRUE(QFileInfo(key).isFile()) << key.toStdString();
        EXPECT_EQ(QFileInfo(key).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                  QFile::Permissions());
        EXPECT_TRUE(sim_.boots(b.port).first) << sim_.boots(b.port).second.toStdString();
        // Its offline copies in a folder of its own.
        EXPECT_TRUE(QFileInfo(build + "/" + mac + "/Sketch.ino.bin.enc.bin").isFile() ||
                    QFileInfo(build + "/" + mac + "/Sketch.ino.enc.bin").isFile())
            << QDir(build + "/" + mac).entryList().join(' ').toStdString();
        shas << file_sha(key);

        QString error;
        auto recorded = ledger();
        const auto found = recorded->find_board(mac, &error);
        ASSERT_TRUE(found) << error.toStdString();
        EXPECT_EQ(found->key_sha256, shas.last());
        EXPECT_EQ(found->key_path, key);
        EXPECT_EQ(found->encryption_on, true);
        EXPECT_EQ(found->burn_finished, true);
        EXPECT_FALSE(found->chip_description.isEmpty());
        // The write's start, then the run that says it ended proven.
        const auto history = recorded->history(mac, &error);
        ASSERT_EQ(history.size(), 2);
        EXPECT_EQ(history.first().proof, write_proof::STARTED);
        EXPECT_EQ(history.first().run_id, history.last().id);
        EXPECT_EQ(history.first().images.size(), 4);
        EXPECT_TRUE(history.last().success);
        EXPECT_EQ(history.last().proof, write_proof::DONE_UNWATCHED);
        EXPECT_EQ(history.last().images.size(), 4);
        for (const ImageRecord& image : history.last().images) {
            EXPECT_TRUE(image.verified) << image.file_name.toStdString();
        }
        EXPECT_TRUE(history.last().efuse_after.contains("on")) << history.last().efuse_after.toStdString();
        // No key bytes anywhere in what was recorded or printed.
        QFile key_file(key);
        ASSERT_TRUE(key_file.open(QIODevice::ReadOnly));
        const QString hex = QString::fromLatin1(key_file.readAll().toHex());
        EXPECT_FALSE(run.out.contains(hex, Qt::CaseInsensitive));
        EXPECT_FALSE(history.last().efuse_before.contains(hex, Qt::CaseInsensitive));
        QFile station_log(log());
        ASSERT_TRUE(station_log.open(QIODevice::ReadOnly));
        EXPECT_FALSE(QString::fromLatin1(station_log.readAll()).contains(hex, Qt::CaseInsensitive));
    }
    shas.removeDuplicates();
    EXPECT_EQ(shas.size(), 3);

    // An update later: the key is picked from the board by itself.
    const CliRun update = cli({"encrypt_flash", "-p", "SIM-B", "--chip", "esp32s3",
                               "--key-per-board", keys_, "--build-dir", tree_.path("build-SIM-B"),
                               "--yes", "--no-boot-watch"});
    EXPECT_EQ(update.status, 0) << update.out.toStdString();
    EXPECT_TRUE(update.out.contains("board 48:27:E2:00:00:02 uses its key file")) << update.out.toStdString();
    EXPECT_TRUE(sim_.boots("SIM-B").first);
    QString error;
    EXPECT_EQ(ledger()->history("4827E2000002", &error).size(), 4);
}

TEST_P(LedgerFlows, AKeyIsMadeOnlyForABlankChipWhoseMacWasNeverBurned) {
    const QString build = board("SIM-D", "esp32s3", "48:27:e2:00:00:10");
    // The chip carries a key, and no file for it exists: never a new key.
    const QString foreign = tree_.write("foreign.bin", QByteArray::fromHex(
        "00112233445566778899aabbccddeeff0112233445566778899aabbccddeeff0"));
    sim_.burn_state("SIM-D", "half-burned", foreign);
    CliRun run = full("SIM-D", "esp32s3", build);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("carries a key, and no key file for it was found")) << run.out.toStdString();
    EXPECT_TRUE(QDir(keys_).entryList(QDir::Files).isEmpty());

    // A blank chip whose MAC the ledger knows as burned: a clone, refused.
    board("SIM-E", "esp32s3", "48:27:e2:00:00:11");
    ASSERT_EQ(full("SIM-E", "esp32s3", build).status, 0);
    sim_.replace("SIM-E", "esp32s3", "48:27:e2:00:00:11");
    const int before = burns("SIM-E");
    run = full("SIM-E", "esp32s3", build);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("its MAC was cloned or the chip was replaced")) << run.out.toStdString();
    EXPECT_EQ(burns("SIM-E"), before);
    // The refusal is an attempt against the MAC it saw; the genuine board's
    // record stays as its own chip left it.
    QString error;
    const auto genuine = ledger()->find_board("4827E2000011", &error);
    ASSERT_TRUE(genuine) << error.toStdString();
    EXPECT_EQ(genuine->encryption_on, true);
    EXPECT_EQ(genuine->burn_finished, true);
    EXPECT_EQ(genuine->last_operation, "full");
    EXPECT_TRUE(genuine->last_success);
    const auto attempts = ledger()->history("4827E2000011", &error);
    ASSERT_FALSE(attempts.isEmpty());
    EXPECT_FALSE(attempts.last().success);
    EXPECT_EQ(attempts.last().port, "SIM-E");
    EXPECT_TRUE(attempts.last().message.contains("its MAC was cloned")) << attempts.last().message.toStdString();
    // Written by an operation that is not refused, the clone's state is not
    // taken for the board's either: its eFuses show fewer burned bits.
    const CliRun plain = cli({"flash_plain", "-p", "SIM-E", "--chip", "esp32s3", "--build-dir",
                              build, "--no-boot-watch"});
    EXPECT_EQ(plain.status, 0) << plain.out.toStdString();
    EXPECT_TRUE(plain.out.contains("this is another chip with the same MAC")) << plain.out.toStdString();
    EXPECT_EQ(ledger()->find_board("4827E2000011", &error)->encryption_on, true);

    // No MAC to be read (Secure Download Mode): no key per board.
    board("SIM-F", "esp32s3", "48:27:e2:00:00:12");
    sim_.set_efuse("SIM-F", "ENABLE_SECURITY_DOWNLOAD", 1);
    run = full("SIM-F", "esp32s3", build);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("Secure Download Mode, which shows no MAC")) << run.out.toStdString();
    EXPECT_EQ(burns("SIM-F"), 0);
}

TEST_P(LedgerFlows, AnotherKeyThanTheBoardsIsRefusedBeforeAnyWrite) {
    const QString build = board("SIM-G", "esp32c3", "58:cf:79:00:00:20");
    const QString key = tree_.path("key-a.bin");
    ASSERT_EQ(cli({"generate_key", "-k", key}).status, 0);
    ASSERT_EQ(cli({"burn_key", "-p", "SIM-G", "--chip", "esp32c3", "-k", key, "--yes"}).status, 0);
    const QString other = tree_.path("key-b.bin");
    ASSERT_EQ(cli({"generate_key", "-k", other}).status, 0);
    const qsizetype runs = sim_.history("SIM-G").size();
    const CliRun run = cli({"encrypt_flash", "-p", "SIM-G", "--chip", "esp32c3", "-k", other,
                            "--build-dir", build, "--yes", "--no-boot-watch"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("this board's key is " + file_sha(key).left(16) + "... (" + key +
                                 "); the chosen key file is another one: copies made with it "
                                 "would not boot"))
        << run.out.toStdString();
    for (const QStringList& tool_run : sim_.history("SIM-G").mid(runs)) {
        EXPECT_FALSE(tool_run.contains("write-flash")) << tool_run.join(' ').toStdString();
    }
}

TEST_P(LedgerFlows, NothingIsBurnedWhileTheLedgerCannotTakeRecords) {
    board("SIM-H", "esp32s3", "48:27:e2:00:00:30");
    const QString key = tree_.path("key.bin");
    ASSERT_EQ(cli({"generate_key", "-k", key}).status, 0);
    const QString down = GetParam() == Backend::SQLite
                             ? tree_.write("damaged.sqlite", QByteArray(8192, 'x'))
                             : QStringLiteral("postgresql://skarvel@/no_such_db?host=%1").arg(location_.host);
    const CliRun run =
        cli({"burn_key", "-p", "SIM-H", "--chip", "esp32s3", "-k", key, "--yes"}, down);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains("The ledger cannot take records (")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("nothing was burned")) << run.out.toStdString();
    EXPECT_EQ(burns("SIM-H"), 0);
}

TEST_P(LedgerFlows, ARecordTheLedgerLostAfterTheBurnIsKeptAndReplayed) {
    const QString build = board("SIM-J", "esp32s3", "48:27:e2:00:00:40");
    // The ledger goes away while the counter burns: another program holds
    // the SQLite file (waited for 2 s at this time scale), or the server
    // loses the database.
    sim_.burn_fault("SIM-J", "SPI_BOOT_CRYPT_CNT", "pause-before");
    QProcess* process = start({"burn_key", "-p", "SIM-J", "--chip", "esp32s3", "--key-per-board",
                               keys_, "--yes"},
                              {}, "0.2");
    sim_.wait_paused("SIM-J");
    ASSERT_NO_FATAL_FAILURE(take_ledger_away());
    sim_.resume("SIM-J");
    const CliRun run = finish(process);
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("The ledger could not take this record")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("It is kept in this station's record log (" + log() + ")"))
        << run.out.toStdString();

    // A working ledger again: the next start writes the record into it.
    ASSERT_NO_FATAL_FAILURE(bring_ledger_back());
    const CliRun next = cli({"ledger", "replay"});
    EXPECT_EQ(next.status, 0) << next.out.toStdString();
    EXPECT_TRUE(next.out.contains("Recorded 1 record(s) of this station's record log")) << next.out.toStdString();
    QString error;
    const auto found = ledger()->find_board("4827E2000040", &error);
    ASSERT_TRUE(found) << error.toStdString();
    EXPECT_EQ(found->key_sha256, file_sha(QDir(keys_).filePath("4827E2000040.bin")));
    const auto history = ledger()->history("4827E2000040", &error);
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.first().operation, "burn_key");
    EXPECT_TRUE(history.first().success);
    // Once in, never again.
    EXPECT_FALSE(cli({"ledger", "replay"}).out.contains("Recorded"));
}

// The ledger goes away in the middle of a run of several boards: the boards
// that claimed their MAC before it went finish their burns and keep their
// records in the record log; a board plugged in meanwhile burns nothing,
// and its refused attempt is kept too.
TEST_P(LedgerFlows, TheLedgerGoingAwayInABatchLeavesEveryBoardWithAClearEnd) {
    const QString build = board("SIM-X1", "esp32c3", "58:cf:79:00:02:01");
    board("SIM-X2", "esp32c3", "58:cf:79:00:02:02");
    sim_.burn_fault("SIM-X1", "SPI_BOOT_CRYPT_CNT", "pause-before");
    sim_.burn_fault("SIM-X2", "burn-key", "pause-before");
    QProcess* process = start({"burn_key", "--chip", "esp32c3", "--key-per-board", keys_, "--yes",
                               "-p", "SIM-X1", "-p", "SIM-X2", "--watch"},
                              {}, "0.2");
    sim_.wait_paused("SIM-X1");
    sim_.wait_paused("SIM-X2");
    ASSERT_NO_FATAL_FAILURE(take_ledger_away());
    // A board plugged in now is checked against a ledger that is gone.
    sim_.create("SIM-X3", "esp32c3", "58:cf:79:00:02:03");
    QString out;
    for (int i = 0; i < 600 && !out.contains(QRegularExpression("\\[SIM-X3\\] .*(Failed|ERROR)")); ++i) {
        process->waitForReadyRead(100);
        out += QString::fromUtf8(process->readAllStandardOutput());
    }
    sim_.resume("SIM-X1");
    sim_.resume("SIM-X2");
    // Each board's end is said by its record's fate.
    for (int i = 0; i < 1200 && out.count("The ledger could not take this record") < 3; ++i) {
        process->waitForReadyRead(100);
        out += QString::fromUtf8(process->readAllStandardOutput());
    }
    ::kill(pid_t(process->processId()), SIGINT);
    const CliRun run = finish(process);
    out += run.out;
    EXPECT_EQ(run.status, 1) << out.toStdString();
    for (const char* port : {"SIM-X1", "SIM-X2"}) {
        EXPECT_TRUE(out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+\\S+\\s+\\d+:\\d\\d\\s+Success").arg(port))))
            << port << "\n" << out.toStdString();
    }
    EXPECT_TRUE(out.contains(QRegularExpression("\\nSIM-X3\\s+\\S+\\s+\\d+:\\d\\d\\s+Failed: ")))
        << out.toStdString();
    EXPECT_EQ(burns("SIM-X3"), 0);
    // Every board's record is kept: the two burns and the refused attempt.
    EXPECT_EQ(out.count("The ledger could not take this record"), 3) << out.toStdString();

    // The ledger back: the three records go into it at the next start.
    ASSERT_NO_FATAL_FAILURE(bring_ledger_back());
    const CliRun next = cli({"chip_info", "-p", "SIM-X3", "--chip", "esp32c3", "--key-per-board",
                             keys_});
    EXPECT_TRUE(next.out.contains("Recorded 3 record(s) of this station's record log")) << next.out.toStdString();
    QString error;
    for (const char* mac : {"58CF79000201", "58CF79000202"}) {
        const auto found = ledger()->find_board(mac, &error);
        ASSERT_TRUE(found) << mac << " " << error.toStdString();
        EXPECT_EQ(found->key_sha256, file_sha(QDir(keys_).filePath(QString(mac) + ".bin")));
    }
}

TEST_P(LedgerFlows, TwoProcessesPreparingOneBoardBurnItOnce) {
    // One board seen by two stations (two ports, one MAC).
    board("SIM-K", "esp32s3", "48:27:e2:00:00:50");
    board("SIM-L", "esp32s3", "48:27:e2:00:00:50");
    sim_.burn_fault("SIM-K", "burn-key", "pause-before");
    QProcess* first = start({"burn_key", "-p", "SIM-K", "--chip", "esp32s3", "--key-per-board",
                             keys_, "--yes"});
    sim_.wait_paused("SIM-K");
    const CliRun second = cli({"burn_key", "-p", "SIM-L", "--chip", "esp32s3", "--key-per-board",
                               keys_, "--yes"});
    sim_.resume("SIM-K");
    const CliRun done = finish(first);
    EXPECT_EQ(done.status, 0) << done.out.toStdString();
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.out.contains("Board 48:27:E2:00:00:50 is being prepared by")) << second.out.toStdString();
    EXPECT_EQ(burns("SIM-L"), 0);
    EXPECT_GT(burns("SIM-K"), 0);
}

// Two stations preparing overlapping sets of boards at once, several boards
// each, on one ledger: a board both can reach (the same MAC on a port of
// each) is prepared by one of them only; every board is prepared once.
TEST_P(LedgerFlows, TwoStationsOnOverlappingBoardsPrepareEachBoardOnce) {
    const QString build = board("SIM-A1", "esp32c3", "58:cf:79:00:01:01");
    board("SIM-A2", "esp32c3", "58:cf:79:00:01:02");
    board("SIM-A3", "esp32c3", "58:cf:79:00:01:03");
    board("SIM-B2", "esp32c3", "58:cf:79:00:01:02");
    board("SIM-B3", "esp32c3", "58:cf:79:00:01:03");
    board("SIM-B4", "esp32c3", "58:cf:79:00:01:04");
    const auto station = [&](const QStringList& ports) {
        QStringList args{"full", "--chip", "esp32c3", "--key-per-board", keys_, "--build-dir",
                         build, "--yes", "--no-boot-watch"};
        for (const QString& port : ports) {
            args << "-p" << port;
        }
        return start(args);
    };
    QProcess* a = station({"SIM-A1", "SIM-A2", "SIM-A3"});
    QProcess* b = station({"SIM-B2", "SIM-B3", "SIM-B4"});
    const CliRun ran_a = finish(a);
    const CliRun ran_b = finish(b);
    // Each MAC burned on exactly one of its ports.
    const QList<QStringList> by_mac{{"SIM-A1"}, {"SIM-A2", "SIM-B2"}, {"SIM-A3", "SIM-B3"},
                                    {"SIM-B4"}};
    for (const QStringList& ports : by_mac) {
        int burned = 0;
        for (const QString& port : ports) {
            burned += burns(port) > 0 ? 1 : 0;
        }
        EXPECT_EQ(burned, 1) << ports.join(' ').toStdString() << "\n"
                             << ran_a.out.toStdString() << ran_b.out.toStdString();
    }
    // Four boards prepared between them; the other two runs were refused.
    const auto rows = [&](const char* outcome) {
        const QRegularExpression row(
            QStringLiteral("\\nSIM-\\S+\\s+\\S+\\s+\\d+:\\d\\d\\s+%1: ").arg(outcome));
        return ran_a.out.count(row) + ran_b.out.count(row);
    };
    EXPECT_EQ(rows("Success"), 4) << ran_a.out.toStdString() << ran_b.out.toStdString();
    EXPECT_EQ(rows("Failed"), 2) << ran_a.out.toStdString() << ran_b.out.toStdString();
    QString error;
    EXPECT_EQ(ledger()->boards({}, std::nullopt, 100, &error).size(), 4) << error.toStdString();
}

TEST_P(LedgerFlows, AKeyInBoardsIsNeverReplacedQuietly) {
    board("SIM-M", "esp32s3", "48:27:e2:00:00:60");
    const QString key = tree_.path("key.bin");
    ASSERT_EQ(cli({"generate_key", "-k", key}).status, 0);
    const QString sha = file_sha(key);
    ASSERT_EQ(cli({"burn_key", "-p", "SIM-M", "--chip", "esp32s3", "-k", key, "--yes"}).status, 0);
    // Without a yes (no terminal), the question is refused and nothing is written.
    const CliRun asked = cli({"generate_key", "-k", key});
    EXPECT_EQ(asked.status, 2);
    EXPECT_FALSE(QFileInfo::exists(tree_.path("key-2.bin")));
    const CliRun run = cli({"generate_key", "-k", key, "--yes"});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_EQ(file_sha(key), sha);
    EXPECT_TRUE(QFileInfo(tree_.path("key-2.bin")).isFile());
    EXPECT_TRUE(run.out.contains("is burned into 1 board(s)")) << run.out.toStdString();
    // A ledger that cannot say whether it is in boards: kept all the same.
    const CliRun unknown = cli({"generate_key", "-k", key, "--yes"},
                               tree_.write("damaged.sqlite", QByteArray(8192, 'x')));
    EXPECT_EQ(unknown.status, 0) << unknown.out.toStdString();
    EXPECT_EQ(file_sha(key), sha);
    EXPECT_TRUE(QFileInfo(tree_.path("key-3.bin")).isFile());
}

// A dry run on a ledger that was never made (a new PostgreSQL database, a
// SQLite file not there yet) reads it as the empty ledger the run would
// make, says so, and makes nothing; the run then makes it.
TEST_P(LedgerFlows, ADryRunOnANewLedgerReadsItAsEmptyAndMakesNothing) {
    const QString build = board("SIM-D1", "esp32c3", "58:cf:79:00:00:72");
    const QStringList full{"full", "-p", "SIM-D1", "--chip", "esp32c3", "--build-dir", build,
                           "--no-boot-watch", "--key-per-board", keys_};
    const CliRun preview = cli(full + QStringList{"--dry-run"});
    EXPECT_EQ(preview.status, 0) << preview.out.toStdString();
    EXPECT_TRUE(preview.out.contains("Dry run: it would go ahead")) << preview.out.toStdString();
    if (GetParam() == Backend::PostgreSQL) {
        EXPECT_TRUE(preview.out.contains("has no tables yet: the run makes them"))
            << preview.out.toStdString();
        EXPECT_NE(testing::postgres_admin(database_, "SELECT version FROM skarvel_schema"), "");
    } else {
        EXPECT_FALSE(QFileInfo::exists(location_.path));
    }
    const CliRun run = cli(full + QStringList{"--yes"});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    if (GetParam() == Backend::PostgreSQL) {
        EXPECT_EQ(testing::postgres_admin(database_, "SELECT version FROM skarvel_schema"), "");
    }
}

// The folder of a key per board is made when a key is written there, owner
// only, and never by a dry run. Only its last level is made: a missing
// parent (a drive not mounted) is refused, as is a file in its place.
TEST_P(LedgerFlows, AKeyPerBoardFolderIsMadeOnlyAsItsLastLevel) {
    const QString build = board("SIM-F1", "esp32c3", "58:cf:79:00:00:71");
    const QString folder = tree_.path("station-7");
    const QStringList full{"full", "-p", "SIM-F1", "--chip", "esp32c3", "--build-dir", build,
                           "--no-boot-watch", "--key-per-board"};
    const CliRun preview = cli(full + QStringList{folder, "--dry-run"});
    EXPECT_EQ(preview.status, 0) << preview.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
    const CliRun run = cli(full + QStringList{folder, "--yes"});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(QFileInfo(folder + "/58CF79000071.bin").isFile());
    EXPECT_EQ(QFileInfo(folder).permissions() & 0x0077, 0) << "the folder is its owner's only";

    const struct {
        const char* fault;
        QString folder;
        QString said;
    } refused[] = {
        {"a file in its place", tree_.write("not-a-folder", "x"),
         "The folder for a key per board is a file"},
        {"its parent missing", tree_.path("media/usb/keys"),
         "neither is the folder it would be made in, " + tree_.path("media/usb")},
    };
    for (const auto& c : refused) {
        const CliRun answer = cli(full + QStringList{c.folder, "--yes"});
        EXPECT_EQ(answer.status, 2) << c.fault << answer.out.toStdString();
        EXPECT_TRUE((answer.out + answer.err).contains(c.said))
            << c.fault << (answer.out + answer.err).toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(tree_.path("media")));
}

// A key file the ledger knows in another board is burned into this one only
// on purpose: without --shared-key it is refused, --yes or not, naming the
// board; with it the plan says so and the burn goes ahead.
TEST_P(LedgerFlows, AKeyAlreadyInAnotherBoardIsBurnedOnlyWithSharedKey) {
    board("SIM-N1", "esp32s3", "48:27:e2:00:00:61");
    board("SIM-N2", "esp32s3", "48:27:e2:00:00:62");
    const QString key = tree_.path("shared.bin");
    ASSERT_EQ(cli({"generate_key", "-k", key}).status, 0);
    const CliRun first = cli({"burn_key", "-p", "SIM-N1", "--chip", "esp32s3", "-k", key, "--yes"});
    ASSERT_EQ(first.status, 0) << first.out.toStdString();
    EXPECT_FALSE(first.out.contains("already burned into")) << first.out.toStdString();
    const QString said =
        QStringLiteral("%1 is already burned into 1 other board(s) (48:27:E2:00:00:61), the "
                       "ledger says")
            .arg(key);
    const QStringList base{"burn_key", "-p", "SIM-N2", "--chip", "esp32s3", "-k", key};
    for (const QStringList& refused : {QStringList{"--dry-run"}, QStringList{"--yes"}}) {
        const CliRun run = cli(base + refused);
        EXPECT_NE(run.status, 0) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(said)) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains("give --shared-key")) << run.out.toStdString();
        EXPECT_EQ(burns("SIM-N2"), 0);
    }
    const CliRun preview = cli(base + QStringList{"--shared-key", "--dry-run"});
    EXPECT_EQ(preview.status, 0) << preview.out.toStdString();
    EXPECT_TRUE(preview.out.contains(said + ": this board gets the same key"))
        << preview.out.toStdString();
    const CliRun shared = cli(base + QStringList{"--shared-key", "--yes"});
    EXPECT_EQ(shared.status, 0) << shared.out.toStdString();
    EXPECT_GT(burns("SIM-N2"), 0);
}

TEST_P(LedgerFlows, TheLedgerCommandsListShowExportBackUpAndRelease) {
    const QString build = board("SIM-N", "esp32c3", "58:cf:79:00:00:70");
    ASSERT_EQ(full("SIM-N", "esp32c3", build).status, 0);
    const CliRun list = cli({"ledger", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.out.contains("58:CF:79:00:00:70\t")) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains("1 board(s) in")) << list.out.toStdString();
    EXPECT_TRUE(cli({"ledger", "list", "no-such"}).out.contains("0 board(s)"));
    const CliRun show = cli({"ledger", "show", "58cf79000070"});
    EXPECT_EQ(show.status, 0);
    EXPECT_TRUE(show.out.contains("full  success on")) << show.out.toStdString();
    EXPECT_TRUE(show.out.contains(", verified")) << show.out.toStdString();
    const CliRun exported = cli({"ledger", "export", "--csv", tree_.path("boards.csv")});
    EXPECT_EQ(exported.status, 0) << exported.out.toStdString();
    QFile csv(tree_.path("boards.csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0].startsWith("MAC,Chip,State,Key SHA-256"));
    EXPECT_TRUE(rows[1].startsWith("58:CF:79:00:00:70,"));
    const CliRun backup = cli({"ledger", "backup-keys", tree_.path("backup")});
    EXPECT_EQ(backup.status, 0) << backup.out.toStdString();
    EXPECT_TRUE(QFileInfo(tree_.path("backup/58CF79000070.bin")).isFile());
    EXPECT_TRUE(QFileInfo(tree_.path("backup/MANIFEST.sha256")).isFile());
    EXPECT_EQ(cli({"ledger", "release", "58:CF:79:00:00:70"}).status, 0);
    const CliRun unknown = cli({"ledger", "show", "00:00:00:00:00:01"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(cli({"ledger", "frobnicate"}).status, 2);
    EXPECT_EQ(cli({"ledger", "show", "nonsense"}).status, 2);
    EXPECT_EQ(cli({"ledger", "list", "--ledger", "postgresql://u:pw@db/x"}).status, 2);
}

// Boards one station prepared are skipped by another that runs the same
// images: the skip rests on the shared ledger, and needs no key file there.
// Anything more (an update) still needs the key, and is refused without it.
TEST_P(LedgerFlows, ABoardAnotherStationPreparedIsSkippedWithoutItsKey) {
    const QString build = board("SIM-S1", "esp32c3", "58:cf:79:00:04:01");
    sim_.create("SIM-S2", "esp32c3", "58:cf:79:00:04:02");
    const auto batch = [&](const QStringList& station, const QString& keys,
                           const QString& operation, const QStringList& more = {}) {
        return finish(start(QStringList{operation, "-p", "SIM-S1", "-p", "SIM-S2", "--chip",
                                        "esp32c3", "--key-per-board", keys, "--build-dir", build,
                                        "--yes", "--no-boot-watch"} + more,
                            {}, {}, station));
    };
    const QStringList east{"bench-east", tree_.path("east-records.jsonl")};
    const QStringList west{"bench-west", tree_.path("west-records.jsonl")};
    const CliRun prepared = batch(east, keys_, "full");
    ASSERT_EQ(prepared.status, 0) << prepared.out.toStdString();

    const QString west_keys = tree_.mkdir("west-keys");
    const qsizetype runs_before = sim_.history("SIM-S1").size();
    const CliRun again = batch(west, west_keys, "full");
    EXPECT_EQ(again.status, 0) << again.out.toStdString();
    EXPECT_EQ(again.out.count("Skipped: board "), 2) << again.out.toStdString();
    EXPECT_FALSE(again.out.contains("no key file for it was found")) << again.out.toStdString();
    EXPECT_TRUE(QDir(west_keys).isEmpty());

    QFile app(build + "/Sketch.ino.bin");
    ASSERT_TRUE(app.open(QIODevice::Append));
    app.write(QByteArray(16, '\0'));
    app.close();
    const CliRun update = batch(west, west_keys, "encrypt_flash", {"--update"});
    EXPECT_EQ(update.status, 1) << update.out.toStdString();
    EXPECT_TRUE(update.out.contains("2 board(s): 0 succeeded, 2 failed")) << update.out.toStdString();
    EXPECT_GE(update.out.count("carries a key, and no key file for it was found"), 2)
        << update.out.toStdString();
    for (const QStringList& tool_run : sim_.history("SIM-S1").mid(runs_before)) {
        EXPECT_FALSE(tool_run.contains("write-flash") || tool_run.contains("burn-key"))
            << tool_run.join(' ').toStdString();
    }
}

// A board put into release mode is recorded so: its state says it, and the
// boards' list finds it by its mode; a board left in development mode says
// that instead.
TEST_P(LedgerFlows, TheLedgerKeepsEachBoardsMode) {
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.4");
    testing::BootPort released(sim_, "esp32c3");
    testing::BootPort developed(sim_, "esp32s3");
    for (const auto& [board, chip, release] :
         {std::tuple{&released, "esp32c3", true}, std::tuple{&developed, "esp32s3", false}}) {
        const QString build = tree_.path(QStringLiteral("build-%1").arg(chip));
        sim_.control({"sample-firmware", "--output", build, "--chip", chip});
        QStringList args{"full", "-p", board->port(), "--chip", chip, "--key-per-board", keys_,
                         "--build-dir", build, "--yes"};
        if (release) {
            args << "--release";
        }
        const CliRun run = cli(args);
        ASSERT_EQ(run.status, 0) << run.out.toStdString();
    }
    const CliRun all = cli({"ledger", "list"});
    EXPECT_TRUE(all.out.contains("release mode, encryption ON")) << all.out.toStdString();
    const CliRun found = cli({"ledger", "list", "release"});
    EXPECT_TRUE(found.out.contains("1 board(s)")) << found.out.toStdString();
    EXPECT_TRUE(found.out.contains("ESP32-C3")) << found.out.toStdString();
    const CliRun development = cli({"ledger", "list", "development"});
    EXPECT_TRUE(development.out.contains("1 board(s)")) << development.out.toStdString();
    EXPECT_TRUE(development.out.contains("ESP32-S3")) << development.out.toStdString();
}

// A counter at an even count is a release cut short where the ledger records
// release mode's burns as begun on the board: Release Mode finishes it to
// the maximum. Without that record it stays what it says, encryption
// switched off on purpose, and nothing is burned.
TEST_P(LedgerFlows, AReleaseCutShortIsFinishedNeverTakenForSwitchedOff) {
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.4");
    testing::BootPort cut(sim_, "esp32c3");
    testing::BootPort off(sim_, "esp32c3");
    const QString build = tree_.path("build-c3");
    sim_.control({"sample-firmware", "--output", build, "--chip", "esp32c3"});
    const auto on = [&](const testing::BootPort& board, const QString& operation) {
        return cli({operation, "-p", board.port(), "--chip", "esp32c3", "--key-per-board", keys_,
                    "--build-dir", build, "--yes"});
    };
    for (const testing::BootPort* board : {&cut, &off}) {
        ASSERT_EQ(on(*board, "encrypt_flash").status, 0);
    }
    // The release's burns begin and never land; then its counter is found
    // with two bits, as a burn stopped part-way would leave it.
    sim_.control({"fault", cut.port(), "burn", "--at", "DIS_DOWNLOAD_MANUAL_ENCRYPT", "--mode",
                  "die-before", "--times", "3"});
    EXPECT_EQ(on(cut, "release").status, 1);
    for (const testing::BootPort* board : {&cut, &off}) {
        sim_.set_efuse(board->port(), "SPI_BOOT_CRYPT_CNT", 3);
    }
    const CliRun finished = on(cut, "release");
    EXPECT_EQ(finished.status, 0) << finished.out.toStdString();
    EXPECT_TRUE(finished.out.contains("a release cut short")) << finished.out.toStdString();
    EXPECT_EQ(sim_.show(cut.port())["efuses"].toObject()["SPI_BOOT_CRYPT_CNT"].toInt(), 0b111);
    EXPECT_TRUE(sim_.boots(cut.port()).first);

    const qsizetype before = sim_.history(off.port()).size();
    const CliRun refused = on(off, "release");
    EXPECT_EQ(refused.status, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("switched off on purpose")) << refused.out.toStdString();
    for (const QStringList& run : sim_.history(off.port()).mid(before)) {
        EXPECT_FALSE(run.contains("burn-efuse")) << run.join(' ').toStdString();
    }
}

// A board in Secure Download Mode shows no MAC and cannot say its flash's
// size. Named with --mac, it is found in the ledger: its flash size (recorded
// when it still said it) is given to the ROM; the record is kept against it
// as a MAC named, and its stored state is left alone. Unnamed, a key per
// board cannot be picked.
TEST_P(LedgerFlows, ABoardInSecureDownloadModeIsFoundByTheMacNamed) {
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.4");
    testing::BootPort board(sim_, "esp32c3");
    const QString build = tree_.path("build-c3");
    sim_.control({"sample-firmware", "--output", build, "--chip", "esp32c3"});
    ASSERT_EQ(cli({"full", "-p", board.port(), "--chip", "esp32c3", "--key-per-board", keys_,
                   "--build-dir", build, "--release", "--yes"})
                  .status,
              0);
    const QString mac = sim_.show(board.port())["mac"].toString();
    const QString key = keys_ + "/" + ledger_mac(mac) + ".bin";
    ASSERT_EQ(cli({"encrypt", "--chip", "esp32c3", "-k", key, "--build-dir", build}).status, 0);

    const CliRun unnamed = cli({"flash", "-p", board.port(), "--chip", "esp32c3",
                                "--key-per-board", keys_, "--build-dir", build, "--no-verify"});
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_TRUE(unnamed.out.contains("Name the board (--mac)")) << unnamed.out.toStdString();

    const qsizetype before = sim_.history(board.port()).size();
    const CliRun named = cli({"flash", "-p", board.port(), "--chip", "esp32c3", "-k", key,
                              "--build-dir", build, "--no-verify", "--mac", mac});
    EXPECT_EQ(named.status, 0) << named.out.toStdString();
    EXPECT_TRUE(named.out.contains("4 MB, as the ledger recorded it")) << named.out.toStdString();
    bool sized = false;
    for (const QStringList& run : sim_.history(board.port()).mid(before)) {
        sized = sized || (run.contains("write-flash") && run.contains("4MB"));
    }
    EXPECT_TRUE(sized);
    EXPECT_TRUE(sim_.boots(board.port()).first);
    const auto known = ledger()->find_board(ledger_mac(mac), nullptr);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->last_operation, "full");  // the state as it was read, not as named
    const QList<OperationRecord> history = ledger()->history(ledger_mac(mac), nullptr);
    ASSERT_FALSE(history.isEmpty());
    EXPECT_TRUE(history.last().message.contains("its MAC was not read"))
        << history.last().message.toStdString();
}

// Two stations prepare boards into one ledger, each keeping its own record
// log. The ledger lost, "ledger rebuild" with both logs makes one that holds
// the same boards and operations; it never overwrites a ledger that holds
// records.
TEST_P(LedgerFlows, ALedgerRebuiltFromTheStationsLogsHoldsTheSameBoardsAndOperations) {
    const QStringList east{"bench-east", tree_.path("east-records.jsonl")};
    const QStringList west{"bench-west", tree_.path("west-records.jsonl")};
    const auto on = [this](const QStringList& station, const QStringList& args) {
        return finish(start(args, {}, {}, station));
    };
    const QString build = board("SIM-R1", "esp32c3", "58:cf:79:00:03:01");
    board("SIM-R2", "esp32s3", "48:27:e2:00:03:02");
    const QString build2 = tree_.path("build-SIM-R2");
    for (const auto& [station, args] :
         {std::pair{east, QStringList{"full", "-p", "SIM-R1", "--chip", "esp32c3"}},
          std::pair{west, QStringList{"full", "-p", "SIM-R2", "--chip", "esp32s3"}},
          std::pair{west, QStringList{"encrypt_flash", "-p", "SIM-R2", "--chip", "esp32s3"}},
          std::pair{east, QStringList{"chip_info", "-p", "SIM-R2", "--chip", "esp32s3"}}}) {
        const CliRun run = on(station, args + QStringList{"--key-per-board", keys_, "--build-dir",
                                                          args.contains("esp32c3") ? build : build2,
                                                          "--yes", "--no-boot-watch"});
        ASSERT_EQ(run.status, 0) << args.join(' ').toStdString() << run.out.toStdString();
    }
    const QStringList before = testing::ledger_dump(*ledger());
    ASSERT_EQ(before.filter(QRegularExpression("^\\S")).size(), 2) << before.join('\n').toStdString();

    // A rebuild never overwrites a ledger that holds records.
    const CliRun refused = on(east, {"ledger", "rebuild", east[1], west[1]});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.contains("operation(s)")) << refused.out.toStdString();

    // The ledger lost: a file gone, an empty database on the server.
    if (GetParam() == Backend::SQLite) {
        ASSERT_TRUE(QFile::rename(location_.path, location_.path + ".lost"));
    } else {
        ASSERT_NO_FATAL_FAILURE(take_ledger_away());
        ASSERT_NO_FATAL_FAILURE(bring_ledger_back());
    }
    const CliRun rebuilt = on(east, {"ledger", "rebuild", east[1], west[1]});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.out.toStdString();
    EXPECT_TRUE(rebuilt.out.contains("from 2 record log(s)")) << rebuilt.out.toStdString();
    EXPECT_EQ(testing::ledger_dump(*ledger()), before);
}

}  // namespace
}  // namespace skarvel
