// One operation on several boards at once through the command line: each
// board its own key, record and result; one board's fault leaves the others
// alone; every line says its port; the rules before a batch starts.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <csignal>

#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"

namespace skarvel {
namespace {

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);

class Batch : public ::testing::Test {
  protected:
    void SetUp() override {
        build_ = tree_.path("build");
        sim_.control({"sample-firmware", "--output", build_, "--chip", "esp32c3"});
        keys_ = tree_.mkdir("keys");
    }

    struct Run {
        int status = -1;
        QString out;
        QString err;
    };
    Run cli(const QStringList& args, const QString& timeout_scale = {}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKARVEL_LEDGER", tree_.path("ledger.sqlite"));
        if (!timeout_scale.isEmpty()) {
            env.insert("SKARVEL_TIMEOUT_SCALE", timeout_scale);
        }
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(tree_.path());
        process.start(kCli, args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(240000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    QStringList full_on(const QStringList& ports) {
        QStringList args{"full", "--chip", "esp32c3", "--key-per-board", keys_, "--build-dir",
                         build_, "--yes", "--no-boot-watch"};
        for (const QString& port : ports) {
            args << "-p" << port;
        }
        return args;
    }

    testing::TempTree tree_;
    testing::SimBoards sim_;
    QString build_;
    QString keys_;
};

TEST_F(Batch, FourBoardsAtOnceEachWithItsOwnKeyAndRecord) {
    const QStringList ports{"SIM-1", "SIM-2", "SIM-3", "SIM-4"};
    for (const QString& port : ports) {
        sim_.create(port, "esp32c3");
    }
    const Run run = cli(full_on(ports));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Every line of a board's log says which board.
    for (const QString& line : run.out.split('\n')) {
        if (line.contains(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\]"))) {
            ADD_FAILURE() << "a line without its port: " << line;
        }
    }
    QStringList keys;
    for (const QString& port : ports) {
        const auto [boots, why] = sim_.boots(port);
        EXPECT_TRUE(boots) << port << ": " << why;
        const QString mac = sim_.show(port).value("mac").toString();
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+%2\\s+\\d+:\\d\\d\\s+Success: Full process completed")
                .arg(port, QRegularExpression::escape(mac)))))
            << port << " " << mac << "\n" << run.out;
        EXPECT_TRUE(run.out.contains(QStringLiteral("[%1] ").arg(port)));
    }
    EXPECT_TRUE(run.out.contains("4 board(s): 4 succeeded, 0 failed")) << run.out;
    // Four keys, one per board, named after their MACs.
    EXPECT_EQ(QDir(keys_).entryList({"*.bin"}, QDir::Files).size(), 4);
    const Run list = cli({"ledger", "list"});
    EXPECT_TRUE(list.out.contains("4 board(s) in")) << list.out;

    // Run again: each board is known as prepared with this firmware.
    const qsizetype runs_before = sim_.history("SIM-1").size();
    const Run again = cli(full_on(ports));
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out.count("SKIPPED: board "), 4) << again.out;  // in each board's log
    EXPECT_EQ(again.out.count("Skipped: board "), 4) << again.out;  // in the table
    EXPECT_TRUE(again.out.contains("was prepared with this firmware on")) << again.out;
    for (const QStringList& run : sim_.history("SIM-1").mid(runs_before)) {
        EXPECT_FALSE(run.contains("write-flash") || run.contains("burn-key")) << run.join(' ');
    }
    // Other firmware: refused, not rewritten, in a run of many boards.
    QFile app(build_ + "/Sketch.ino.bin");
    ASSERT_TRUE(app.open(QIODevice::Append));
    app.write(QByteArray(16, '\0'));
    app.close();
    const Run other = cli(full_on(ports));
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_TRUE(other.out.contains("was prepared with other firmware")) << other.out;
    EXPECT_TRUE(other.out.contains("4 board(s): 0 succeeded, 4 failed")) << other.out;
}

TEST_F(Batch, AFaultyBoardFailsAloneAndTheOthersGoOn) {
    const QStringList ports{"SIM-OK1", "SIM-HANG", "SIM-GONE", "SIM-OK2"};
    for (const QString& port : ports) {
        sim_.create(port, "esp32c3");
    }
    sim_.fault("SIM-HANG", "hang");
    sim_.fault("SIM-GONE", "unplug");  // a board pulled from its cable
    const Run run = cli(full_on(ports), "0.1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.out.contains("4 board(s): 2 succeeded, 2 failed")) << run.out;
    for (const char* port : {"SIM-OK1", "SIM-OK2"}) {
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+\\S+\\s+\\d+:\\d\\d\\s+Success").arg(port))))
            << port << "\n" << run.out;
        EXPECT_TRUE(sim_.boots(port).first) << port;
    }
    for (const char* port : {"SIM-HANG", "SIM-GONE"}) {
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+\\S+\\s+\\d+:\\d\\d\\s+Failed: ").arg(port))))
            << port << "\n" << run.out;
    }
    EXPECT_TRUE(sim_.burns("SIM-HANG").isEmpty());  // nothing burned on the board that hung
}

// Boards plugged in while a watch runs are each prepared; Ctrl+C ends the
// watch with the table of every board it saw.
TEST_F(Batch, AWatchPicksUpBoardsPluggedInWhileItRuns) {
    sim_.create("SIM-THERE", "esp32c3");  // before the watch: not one of its boards
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SKARVEL_LEDGER", tree_.path("ledger.sqlite"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(tree_.path());
    QStringList args = full_on({});
    args << "--watch";
    process.start(kCli, args);
    process.closeWriteChannel();
    QString out;
    const auto wait_for = [&](const QString& text) {
        for (int i = 0; i < 600 && !out.contains(text); ++i) {
            process.waitForReadyRead(100);
            out += QString::fromUtf8(process.readAllStandardOutput());
        }
        return out.contains(text);
    };
    ASSERT_TRUE(wait_for("Watching for new boards")) << out;
    sim_.create("SIM-NEW1", "esp32c3");
    ASSERT_TRUE(wait_for("New board on SIM-NEW1")) << out;
    sim_.create("SIM-NEW2", "esp32c3");
    ASSERT_TRUE(wait_for("New board on SIM-NEW2")) << out;
    ASSERT_TRUE(wait_for("[SIM-NEW1] ")) << out;
    // Both boards done (each logs its end), then Ctrl+C.
    for (int i = 0; i < 1200 && out.count("PROCESS COMPLETE") < 2; ++i) {
        process.waitForReadyRead(100);
        out += QString::fromUtf8(process.readAllStandardOutput());
    }
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(60000));
    out += QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitCode(), 0) << out;
    EXPECT_TRUE(out.contains("2 board(s): 2 succeeded, 0 failed")) << out;
    EXPECT_FALSE(out.contains("[SIM-THERE]")) << out;
    EXPECT_TRUE(sim_.history("SIM-THERE").isEmpty());
    EXPECT_TRUE(sim_.boots("SIM-NEW1").first);
    EXPECT_TRUE(sim_.boots("SIM-NEW2").first);
}

TEST_F(Batch, TheRulesBeforeSeveralBoardsStart) {
    sim_.create("SIM-A", "esp32c3");
    sim_.create("SIM-B", "esp32c3");
    const struct {
        const char* name;
        QStringList args;
        const char* says;
    } cases[] = {
        {"one key for several boards, not asked for",
         {"burn_key", "-p", "SIM-A", "-p", "SIM-B", "--chip", "esp32c3", "-k", "k.bin", "--yes"},
         "needs --key-per-board DIR"},
        {"a burn without --yes",
         {"full", "-p", "SIM-A", "-p", "SIM-B", "--chip", "esp32c3", "--key-per-board", "keys"},
         "needs --yes"},
        {"an operation without a board",
         {"generate_key", "-p", "SIM-A", "-p", "SIM-B", "-k", "k.bin"},
         "does not use a board"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = cli(c.args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_TRUE(run.err.contains(c.says)) << run.err;
    }
    EXPECT_TRUE(sim_.history("SIM-A").isEmpty());
    EXPECT_TRUE(sim_.history("SIM-B").isEmpty());
}

}  // namespace
}  // namespace skarvel
