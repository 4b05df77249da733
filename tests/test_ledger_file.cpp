// A SQLite ledger shared by the processes of one station: other code in a
// process opening the file never costs another process its records, many
// processes writing, listing and showing leave a whole file, one file is
// opened by one name, a network file system is refused, a file moved away
// is missed rather than made again empty, and a damaged file is set aside
// with its -wal and -shm only while nobody holds it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QUuid>

#include "core/records/record_log.h"
#include "ledger/ledger_session.h"
#include "ledger/sqlite_file.h"
#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);
const QString kWriter = QStringLiteral(SKARVEL_LEDGER_WRITER_PATH);

struct Ran {
    int status = -1;
    QString out;
    QString err;
};

Ran run(const QString& program, const QStringList& args, const QString& ledger = {}) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!ledger.isEmpty()) {
        env.insert("SKARVEL_LEDGER", ledger);
    }
    process.setProcessEnvironment(env);
    process.start(program, args);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// What SQLite itself says of the file, from a process of its own:
// "ok <operations> <boards>", or the integrity check's complaint.
QString sqlite_check(const QString& path) {
    const Ran checked = run(testing::test_python(),
                            {"-c",
                             "import sqlite3, sys\n"
                             "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
                             "i = c.execute('PRAGMA integrity_check').fetchall()\n"
                             "if i != [('ok',)]: print(i); sys.exit(0)\n"
                             "o = c.execute('SELECT COUNT(*) FROM operations').fetchone()[0]\n"
                             "b = c.execute('SELECT COUNT(*) FROM boards').fetchone()[0]\n"
                             "print('ok', o, b)\n",
                             path});
    return (checked.out + checked.err).trimmed();
}

OperationRecord operation(const QString& mac) {
    OperationRecord op;
    op.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    op.mac = mac;
    op.station = "bench-1";
    op.operation = "chip_info";
    op.started = QDateTime::currentDateTimeUtc();
    op.ended = op.started;
    op.success = true;
    op.message = "Chip info retrieved";
    return op;
}

BoardRecord board(const QString& mac) {
    BoardRecord b;
    b.mac = mac;
    b.chip = "esp32c3";
    b.last_seen = QDateTime::currentDateTimeUtc();
    return b;
}

class LedgerFile : public ::testing::Test {
  protected:
    QString path() const { return tree_.path("ledger.sqlite"); }
    std::unique_ptr<SqlLedger> open() {
        QString error;
        auto ledger = open_ledger(path(), &error);
        EXPECT_TRUE(ledger && ledger->read_problem().isEmpty())
            << (ledger ? ledger->read_problem() : error).toStdString();
        return ledger;
    }

    testing::TempTree tree_;
};

// The damage seen at a station: the window held the ledger, a file dialog in
// it read the file to guess its type (dropping the window's locks), and a
// command line that listed the ledger then took itself for the last user,
// checkpointed and deleted the window's live -wal and -shm. The window's
// next record went into a deleted file.
TEST_F(LedgerFile, OtherCodeOpeningTheFileBetweenCallsCostsNoRecord) {
    auto ledger = open();
    ASSERT_EQ(ledger->record(operation("02A1FCA1C526"), board("02A1FCA1C526")), "");
    for (const QString& file : {path(), path() + "-shm", path() + "-wal"}) {
        QFile other(file);
        if (other.open(QIODevice::ReadOnly)) {
            other.read(64);
        }
    }
    const Ran listed = run(kCli, {"ledger", "list"}, path());
    ASSERT_EQ(listed.status, 0) << listed.out.toStdString() << listed.err.toStdString();
    ASSERT_EQ(ledger->record(operation("029A37448199"), board("029A37448199")), "");

    const Ran shown = run(kCli, {"ledger", "show", "02:9A:37:44:81:99"}, path());
    EXPECT_EQ(shown.status, 0) << shown.out.toStdString();
    EXPECT_TRUE(run(kCli, {"ledger", "list"}, path()).out.contains("2 board(s)"));
    EXPECT_EQ(sqlite_check(path()), "ok 2 2");
}

// Writers that keep poking the file as that dialog did, each record going
// through the station's record log first, beside command lines listing and
// showing it, for as long as the writers run.
TEST_F(LedgerFile, ManyProcessesWritingListingAndShowingLeaveAWholeFileAndLog) {
    ASSERT_TRUE(open());
    const int writers = 4;
    const int records = 150;
    const QString log = tree_.path("station-records.jsonl");
    QList<QProcess*> running;
    for (int w = 0; w < writers; ++w) {
        auto* writer = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKARVEL_RECORD_LOG", log);
        writer->setProcessEnvironment(env);
        writer->start(kWriter, {path(), QString::number(records), QStringLiteral("w%1").arg(w),
                                "--poke", "--log"});
        running << writer;
    }
    const auto writing = [&running] {
        return std::any_of(running.cbegin(), running.cend(), [](QProcess* p) {
            return p->state() != QProcess::NotRunning;
        });
    };
    int reads = 0;
    while (writing()) {
        for (QProcess* p : running) {
            p->waitForFinished(10);
        }
        const Ran listed = run(kCli, {"ledger", "list"}, path());
        EXPECT_EQ(listed.status, 0) << listed.out.toStdString();
        const Ran shown = run(kCli, {"ledger", "show", "02:00:00:00:00:01"}, path());
        EXPECT_FALSE(shown.out.contains("damaged")) << shown.out.toStdString();
        ++reads;
    }
    for (QProcess* writer : running) {
        EXPECT_EQ(writer->exitCode(), 0) << writer->readAllStandardError().toStdString();
        EXPECT_EQ(writer->readAllStandardOutput().trimmed(), QByteArray("recorded ") + QByteArray::number(records));
        delete writer;
    }
    EXPECT_GT(reads, 0);
    const QString total = QString::number(writers * records);
    EXPECT_EQ(sqlite_check(path()), QStringLiteral("ok %1 %1").arg(total));
    // The log: one first line, every line whole, every record once.
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(bytes.count("skarvel_record_log"), 1);
    const record_log::Contents contents = record_log::read(log);
    EXPECT_EQ(contents.end, bytes.size());
    int records_read = 0;
    QSet<QString> ids;
    for (const record_log::Line& line : contents.lines) {
        EXPECT_FALSE(line.damaged) << line.start;
        if (line.record) {
            ++records_read;
            ids.insert(line.record->operation.id);
        }
    }
    EXPECT_EQ(records_read, writers * records);
    EXPECT_EQ(ids.size(), writers * records);
}

TEST_F(LedgerFile, OneFileIsOpenedByOneNameWhateverLinkLeadsToIt) {
    const QString real = tree_.mkdir("real");
    const QString file = QDir(real).filePath("ledger.sqlite");
    ASSERT_TRUE(QFile::link(real, tree_.path("folder-link")));
    QString error;
    const auto through_folder = open_ledger(tree_.path("folder-link/ledger.sqlite"), &error);
    ASSERT_TRUE(through_folder->read_problem().isEmpty()) << through_folder->read_problem().toStdString();
    EXPECT_EQ(through_folder->where(), file);
    ASSERT_EQ(through_folder->record(operation("02A1FCA1C526"), board("02A1FCA1C526")), "");

    ASSERT_TRUE(QFile::link(file, tree_.path("file-link.sqlite")));
    const auto through_file = open_ledger(tree_.path("file-link.sqlite"), &error);
    EXPECT_EQ(through_file->where(), file);
    EXPECT_TRUE(through_file->find_board("02A1FCA1C526", &error).has_value()) << error.toStdString();
    EXPECT_EQ(sqlite_check(file), "ok 1 1");
}

TEST(SqliteFileSystems, NetworkFileSystemsAreRefusedNamingPostgreSql) {
    struct Case {
        const char* type;
        bool refused;
    };
    const Case cases[] = {{"ext4", false},  {"xfs", false},        {"btrfs", false},
                          {"tmpfs", false}, {"nfs", true},         {"nfs4", true},
                          {"cifs", true},   {"smb3", true},        {"9p", true},
                          {"ceph", true},   {"fuse.sshfs", true},  {"vboxsf", true},
                          {"fuse.encfs", false}};
    for (const Case& c : cases) {
        const QString problem = sqlite_file::file_system_problem(QByteArray(c.type), "/mnt/x/ledger.sqlite");
        EXPECT_EQ(!problem.isEmpty(), c.refused) << c.type;
        if (c.refused) {
            EXPECT_TRUE(problem.contains("PostgreSQL")) << problem.toStdString();
            EXPECT_TRUE(problem.contains(c.type)) << problem.toStdString();
        }
    }
}

TEST_F(LedgerFile, ALedgerMovedAwayWhileOpenIsMissedNotMadeAgainEmpty) {
    auto ledger = open();
    ASSERT_EQ(ledger->record(operation("02A1FCA1C526"), board("02A1FCA1C526")), "");
    ASSERT_TRUE(QFile::rename(path(), tree_.path("elsewhere.sqlite")));
    QString error;
    EXPECT_FALSE(ledger->find_board("02A1FCA1C526", &error));
    EXPECT_TRUE(error.contains("is gone")) << error.toStdString();
    EXPECT_TRUE(ledger->lost());
    EXPECT_TRUE(ledger->record(operation("029A37448199"), board("029A37448199")).contains("is gone"));
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(LedgerFile, ADamagedFileIsSetAsideWholeOnlyWhileNobodyHoldsIt) {
    const QString damaged = tree_.write("ledger.sqlite", QByteArray(8192, 'x'));
    tree_.write("ledger.sqlite-wal", "wal");
    tree_.write("ledger.sqlite-shm", "shm");
    const QDateTime now = QDateTime::fromString("2026-12-17T09:30:00Z", Qt::ISODate);
    // A name taken already is never overwritten.
    tree_.write("ledger.sqlite.damaged-20261217-093000", "an earlier one");

    // Another process holds the file, as a connection does: nothing moves.
    QProcess holder;
    holder.start(testing::test_python(),
                 {"-c",
                  "import fcntl, os, sys, time\n"
                  "f = os.open(sys.argv[1], os.O_RDWR)\n"
                  "fcntl.lockf(f, fcntl.LOCK_SH, 510, 0x40000002, 0)\n"
                  "print('held', flush=True)\n"
                  "time.sleep(60)\n",
                  damaged});
    ASSERT_TRUE(holder.waitForReadyRead(20000));
    const sqlite_file::SetAside refused = sqlite_file::set_aside(damaged, now);
    EXPECT_TRUE(refused.moved_to.isEmpty());
    EXPECT_TRUE(refused.problem.contains(QStringLiteral("process %1").arg(holder.processId())))
        << refused.problem.toStdString();
    EXPECT_TRUE(QFileInfo::exists(damaged));
    holder.kill();
    holder.waitForFinished();

    const sqlite_file::SetAside moved = sqlite_file::set_aside(damaged, now);
    ASSERT_EQ(moved.problem, "");
    EXPECT_EQ(moved.moved_to, damaged + ".damaged-20261217-093000-2");
    EXPECT_FALSE(QFileInfo::exists(damaged));
    EXPECT_FALSE(QFileInfo::exists(damaged + "-wal"));
    EXPECT_FALSE(QFileInfo::exists(damaged + "-shm"));
    QFile wal(moved.moved_to + "-wal");
    ASSERT_TRUE(wal.open(QIODevice::ReadOnly));
    EXPECT_EQ(wal.readAll(), "wal");
    EXPECT_EQ(QFileInfo(moved.moved_to).size(), 8192);
    QFile earlier(damaged + ".damaged-20261217-093000");
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), "an earlier one");
}

}  // namespace
}  // namespace skarvel
