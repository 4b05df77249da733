// One operation on several boards at once through the command line: each
// board its own chip, firmware, key, record and result; one board's fault
// leaves the others alone; every line says its port; a dry run writes
// nothing; the rules before a batch starts.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "core/operations/operation.h"
#include "tests/support/qt_print.h"
#include "tests/support/sim_boards.h"

namespace skarvel {
namespace {

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);

// Every process below `pid`, read from /proc.
QList<pid_t> descendants(pid_t pid) {
    QList<pid_t> found;
    QList<pid_t> parents{pid};
    while (!parents.isEmpty()) {
        const pid_t parent = parents.takeFirst();
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            QFile stat("/proc/" + entry + "/stat");
            if (entry.toInt() <= 0 || !stat.open(QIODevice::ReadOnly)) {
                continue;
            }
            // "pid (name) state ppid ...": the name may hold blanks.
            const QByteArray text = stat.readAll();
            const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && rest[1].toInt() == parent) {
                found << pid_t(entry.toInt());
                parents << pid_t(entry.toInt());
            }
        }
    }
    return found;
}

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
    // The command line in a process group of its own, as a terminal starts
    // it: a signal to the group reaches it as Ctrl+C would.
    void start_in_group(QProcess& process, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SKARVEL_LEDGER", tree_.path("ledger.sqlite"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(tree_.path());
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.start(kCli, args);
        process.closeWriteChannel();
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

// Eight boards, one of each chip, at once: each finds out its chip, takes
// the images built for it, gets its own key and record, and boots.
TEST_F(Batch, EightBoardsOfMixedChipsEachWithItsOwnFirmwareKeyAndRecord) {
    const QStringList chips{"esp32",   "esp32s2", "esp32s3", "esp32c2",
                            "esp32c3", "esp32c6", "esp32h2", "esp32p4"};
    const QString mixed = tree_.mkdir("mixed");
    QStringList ports;
    for (const QString& chip : chips) {
        sim_.control({"sample-firmware", "--output", mixed + "/" + chip, "--chip", chip});
        ports << "SIM-" + (chip == "esp32" ? QStringLiteral("32") : chip.mid(5).toUpper());
        sim_.create(ports.last(), chip);
    }
    QStringList args{"full", "--chip", "auto", "--key-per-board", keys_, "--build-dir", mixed,
                     "--yes", "--no-boot-watch"};
    for (const QString& port : ports) {
        args << "-p" << port;
    }
    const Run run = cli(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Every line of a board's log says which board.
    for (const QString& line : run.out.split('\n')) {
        if (line.contains(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\]"))) {
            ADD_FAILURE() << "a line without its port: " << line;
        }
    }
    for (qsizetype i = 0; i < ports.size(); ++i) {
        const QString& port = ports[i];
        const auto [boots, why] = sim_.boots(port);
        EXPECT_TRUE(boots) << port << ": " << why;
        const QString mac = sim_.show(port).value("mac").toString();
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+%2\\s+\\d+:\\d\\d\\s+Success: Full process completed")
                .arg(port, QRegularExpression::escape(mac)))))
            << port << " " << mac << "\n" << run.out;
        // Its own chip's images: the write names that chip's folder.
        bool wrote_own = false;
        for (const QStringList& tool_run : sim_.history(port)) {
            wrote_own = wrote_own || (tool_run.contains("write-flash") &&
                                      tool_run.join(' ').contains("/" + chips[i] + "/"));
        }
        EXPECT_TRUE(wrote_own) << port;
    }
    EXPECT_TRUE(run.out.contains("8 board(s): 8 succeeded, 0 failed")) << run.out;
    // Eight keys, one per board, named after their MACs.
    EXPECT_EQ(QDir(keys_).entryList({"*.bin"}, QDir::Files).size(), 8);
    const Run list = cli({"ledger", "list"});
    EXPECT_TRUE(list.out.contains("8 board(s) in")) << list.out;

    // Run again: each board is known as prepared with this firmware.
    const qsizetype runs_before = sim_.history("SIM-C3").size();
    const Run again = cli(args);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out.count("SKIPPED: board "), 8) << again.out;  // in each board's log
    EXPECT_EQ(again.out.count("Skipped: board "), 8) << again.out;  // in the table
    // Said with its evidence: the run, its date and station, what it proved.
    EXPECT_TRUE(again.out.contains(QRegularExpression(
        "was prepared with this firmware \\(Full Process on \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d at "
        "\\S+, run [0-9a-f]{8}: written and verified, first boot not watched\\): nothing to do")))
        << again.out;
    for (const QStringList& tool_run : sim_.history("SIM-C3").mid(runs_before)) {
        EXPECT_FALSE(tool_run.contains("write-flash") || tool_run.contains("burn-key"))
            << tool_run.join(' ');
    }
    // Other firmware for one chip: that board is refused, not rewritten; the
    // others are skipped as before.
    QFile app(mixed + "/esp32c3/Sketch.ino.bin");
    ASSERT_TRUE(app.open(QIODevice::Append));
    app.write(QByteArray(16, '\0'));
    app.close();
    const Run other = cli(args);
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_TRUE(other.out.contains("was prepared with other firmware")) << other.out;
    EXPECT_TRUE(other.out.contains("8 board(s): 7 succeeded, 1 failed")) << other.out;
    EXPECT_TRUE(other.out.contains("unless updates are asked for (--update)")) << other.out;

    // Flash & Encrypt with --update gives that board the new firmware, with
    // the key it has; the others are still skipped.
    const qsizetype c3_runs = sim_.history("SIM-C3").size();
    QStringList update_args = args;
    update_args[0] = "encrypt_flash";
    const Run update = cli(update_args << "--update");
    EXPECT_EQ(update.status, 0) << update.out;
    EXPECT_TRUE(update.out.contains("8 board(s): 8 succeeded, 0 failed")) << update.out;
    EXPECT_EQ(update.out.count("Skipped: board "), 7) << update.out;
    EXPECT_TRUE(update.out.contains("Update: board ")) << update.out;
    bool rewritten = false;
    for (const QStringList& tool_run : sim_.history("SIM-C3").mid(c3_runs)) {
        rewritten = rewritten || tool_run.contains("write-flash");
        EXPECT_FALSE(tool_run.contains("burn-key")) << tool_run.join(' ');
    }
    EXPECT_TRUE(rewritten);
    EXPECT_TRUE(sim_.boots("SIM-C3").first) << sim_.boots("SIM-C3").second;
    EXPECT_EQ(QDir(keys_).entryList({"*.bin"}, QDir::Files).size(), 8);
}

// Eight boards, one of each chip, put into release mode at once: each is
// proven in development mode, then locked, and seen to boot after its last
// burn; the ledger keeps each one's mode. Asked again, none is touched.
TEST_F(Batch, EightBoardsOfEveryChipEndInReleaseModeEachSeenToBoot) {
    const auto release_port = [](const QString& chip) {
        return "SIM-R" + (chip == "esp32" ? QStringLiteral("32") : chip.mid(5).toUpper());
    };
    const QStringList chips{"esp32",   "esp32s2", "esp32s3", "esp32c2",
                            "esp32c3", "esp32c6", "esp32h2", "esp32p4"};
    const QString mixed = tree_.mkdir("mixed");
    QStringList args{"full", "--chip", "auto", "--key-per-board", keys_, "--build-dir", mixed,
                     "--yes", "--release"};
    for (const QString& chip : chips) {
        sim_.control({"sample-firmware", "--output", mixed + "/" + chip, "--chip", chip});
        const QString port = release_port(chip);
        sim_.create(port, chip);
        args << "-p" << port;
    }
    const testing::BootPort boot_logs(sim_, testing::BootPort::Existing{});
    const Run run = cli(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.out.contains("8 board(s): 8 succeeded, 0 failed")) << run.out;
    for (const QString& chip : chips) {
        const QString port = release_port(chip);
        SCOPED_TRACE(port.toStdString());
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+\\S+\\s+\\d+:\\d\\d\\s+Success: Full process completed; "
                           "release mode on")
                .arg(port))))
            << run.out;
        const QJsonObject efuses = sim_.show(port).value("efuses").toObject();
        EXPECT_EQ(efuses.value("ENABLE_SECURITY_DOWNLOAD").toInt(), chip == "esp32" ? 0 : 1);
        EXPECT_TRUE(sim_.boots(port).first) << sim_.boots(port).second;
        // Seen to boot after the last burn: three boots, the ESP32 (no
        // Secure Download Mode) two.
        const QString booted = QStringLiteral("[%1] ").arg(port);
        qsizetype boots = 0;
        for (const QString& line : run.out.split('\n')) {
            boots += line.startsWith(booted) && line.contains("OK: The board boots") ? 1 : 0;
        }
        EXPECT_EQ(boots, chip == "esp32" ? 2 : 3);
    }
    const Run listed = cli({"ledger", "list", "release"});
    EXPECT_TRUE(listed.out.contains("8 board(s)")) << listed.out;

    // Asked again: the ESP32 is known by its MAC and skipped. The others
    // show no MAC in Secure Download Mode (their chip is still found out),
    // so no key can be picked for them: refused, and nothing is written or
    // burned on any.
    QList<qsizetype> runs;
    for (const QString& chip : chips) {
        runs << sim_.history(release_port(chip)).size();
    }
    const Run again = cli(args);
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_TRUE(again.out.contains("8 board(s): 1 succeeded, 7 failed")) << again.out;
    EXPECT_TRUE(again.out.contains(QRegularExpression("\\nSIM-R32 .*Skipped: board ")))
        << again.out;
    EXPECT_EQ(again.out.count("Name the board (--mac), or choose its key file"), 7) << again.out;
    for (qsizetype i = 0; i < chips.size(); ++i) {
        for (const QStringList& tool_run : sim_.history(release_port(chips[i])).mid(runs[i])) {
            EXPECT_FALSE(tool_run.contains("write-flash") || tool_run.contains("burn-efuse") ||
                         tool_run.contains("burn-key"))
                << tool_run.join(' ');
        }
    }
}

// A write that never ended (cancelled, or the command line and its tools
// killed in the middle of it) leaves its start recorded without its end:
// the next run of many boards writes that board again instead of skipping
// it as prepared, and it boots. Once written whole, it is skipped again, on
// the evidence of that run.
TEST_F(Batch, ABoardWhoseWriteNeverEndedIsWrittenAgainNotSkipped) {
    const struct {
        const char* port;
        int signal;
    } stops[] = {{"SIM-CANCEL", SIGINT}, {"SIM-KILL", SIGKILL}};
    QStringList ports;
    for (const auto& stop : stops) {
        sim_.create(stop.port, "esp32c3");
        ports << stop.port;
    }
    const QStringList args = full_on(ports);
    const Run first = cli(args);
    ASSERT_EQ(first.status, 0) << first.out;
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.port);
        // The same firmware written again on this board alone, stopped halfway.
        sim_.fault(stop.port, "stall-mid-write");
        QProcess process;
        start_in_group(process, {"encrypt_flash", "-p", stop.port, "--chip", "esp32c3",
                                 "--key-per-board", keys_, "--build-dir", build_, "--yes",
                                 "--no-boot-watch"});
        // Stopped at the stall itself: a board seen only as cut when its
        // write began could have finished that image (and the ones after
        // it, from the first run) before the stop arrived.
        sim_.wait_paused(stop.port);
        ASSERT_TRUE(sim_.boots(stop.port).second.contains("cut short"));
        // The tools run in process groups of their own: killed with the
        // command line, as a power cut would take them all.
        const QList<pid_t> tools = descendants(pid_t(process.processId()));
        ::kill(-pid_t(process.processId()), stop.signal);
        if (stop.signal == SIGKILL) {
            for (const pid_t tool : tools) {
                ::kill(tool, SIGKILL);
            }
        }
        ASSERT_TRUE(process.waitForFinished(60000));
        if (stop.signal == SIGINT) {
            EXPECT_TRUE(QString::fromUtf8(process.readAllStandardOutput()).contains(WRITE_INCOMPLETE));
        }
        sim_.fault(stop.port, "none");
        EXPECT_FALSE(sim_.boots(stop.port).first);
    }

    const Run again = cli(args);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out.count("Skipped: board "), 0) << again.out;
    EXPECT_EQ(again.out.count("never ended written and verified"), 2) << again.out;
    EXPECT_TRUE(again.out.contains("(no record of its end: it was stopped or killed)")) << again.out;
    for (const QString& port : ports) {
        EXPECT_TRUE(sim_.boots(port).first) << port << ": " << sim_.boots(port).second;
    }
    const Run third = cli(args);
    EXPECT_EQ(third.status, 0) << third.out;
    EXPECT_EQ(third.out.count("Skipped: board "), 2) << third.out;
}

// Two boards that give the same MAC (a cloned or misprogrammed chip) on one
// station: one is prepared, the other refused before any burn.
TEST_F(Batch, TwoBoardsWithOneMacArePreparedOnceAndTheOtherRefused) {
    const QString mac = QStringLiteral("02:5a:00:00:77:01");
    sim_.create("SIM-TWIN1", "esp32c3", mac);
    sim_.create("SIM-TWIN2", "esp32c3", mac);
    const Run run = cli(full_on({"SIM-TWIN1", "SIM-TWIN2"}));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.out.contains("2 board(s): 1 succeeded, 1 failed")) << run.out;
    const bool first = !sim_.burns("SIM-TWIN1").isEmpty();
    const bool second = !sim_.burns("SIM-TWIN2").isEmpty();
    EXPECT_NE(first, second) << "exactly one twin is burned\n" << run.out;
    EXPECT_EQ(QDir(keys_).entryList({"*.bin"}, QDir::Files).size(), 1);
}

// Each board's first boot is watched on its own serial port (here a
// pseudo-terminal the simulator serves), so the protections follow a boot
// that was seen, board by board.
TEST_F(Batch, EachBoardsFirstBootIsWatchedOnItsOwnPort) {
    const testing::BootPort first(sim_, "esp32c3");
    const testing::BootPort second(sim_, "esp32c3");
    QStringList args = full_on({first.port(), second.port()});
    args.removeAll("--no-boot-watch");
    args << "--disable-jtag";
    const Run run = cli(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const QString& port : {first.port(), second.port()}) {
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("\\[%1\\] \\[[\\d:]+\\] OK: The board boots")
                .arg(QRegularExpression::escape(port)))))
            << port << "\n" << run.out;
        EXPECT_EQ(sim_.show(port).value("efuses").toObject().value("DIS_PAD_JTAG").toInt(), 1)
            << port;
    }
}

// A dry run of several boards needs no --yes, and neither writes nor burns.
TEST_F(Batch, ADryRunOfSeveralBoardsWritesNothing) {
    sim_.create("SIM-A", "esp32c3");
    sim_.create("SIM-B", "esp32c3");
    QStringList args = full_on({"SIM-A", "SIM-B"});
    args.removeAll("--yes");
    args << "--dry-run";
    const Run run = cli(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.count("Dry run: it would go ahead"), 2) << run.out;
    for (const char* port : {"SIM-A", "SIM-B"}) {
        for (const QStringList& tool_run : sim_.history(port)) {
            EXPECT_FALSE(tool_run.contains("write-flash") || tool_run.contains("burn-key") ||
                         tool_run.contains("burn-efuse"))
                << tool_run.join(' ');
        }
    }
    EXPECT_TRUE(QDir(keys_).entryList(QDir::Files).isEmpty());
    // Nothing recorded or claimed either.
    const Run list = cli({"ledger", "list"});
    EXPECT_TRUE(list.out.contains("0 board(s) in")) << list.out << list.err;
}

TEST_F(Batch, AFaultyBoardFailsAloneAndTheOthersGoOn) {
    const QStringList ports{"SIM-OK1", "SIM-HANG", "SIM-GONE", "SIM-CUT", "SIM-OK2"};
    for (const QString& port : ports) {
        sim_.create(port, "esp32c3");
    }
    sim_.fault("SIM-HANG", "hang");
    sim_.fault("SIM-GONE", "unplug");         // a board pulled from its cable
    sim_.fault("SIM-CUT", "die-mid-write");  // the link lost halfway through the write
    const Run run = cli(full_on(ports), "0.1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.out.contains("5 board(s): 2 succeeded, 3 failed")) << run.out;
    EXPECT_TRUE(run.out.contains(QRegularExpression(
        "\\nSIM-CUT\\s+\\S+\\s+\\d+:\\d\\d\\s+Failed: The write failed")))
        << run.out;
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

// A board whose chip cannot be found out (it hangs, prints undecodable
// bytes, or its port is gone) fails alone with the reason; nothing is made
// or burned for it, and the board beside it is prepared.
TEST_F(Batch, ABoardWhoseChipCannotBeFoundOutFailsAloneWithNothingDone) {
    const QString mixed = tree_.mkdir("mixed");
    sim_.control({"sample-firmware", "--output", mixed + "/esp32c3", "--chip", "esp32c3"});
    const struct {
        const char* port;
        const char* fault;
        const char* says;
    } cases[] = {
        {"SIM-HANG", "hang", "esptool printed nothing for"},
        {"SIM-GARBLED", "garbage", "esptool printed output that is not text"},
        {"SIM-GONE", "unplug", "Could not open SIM-GONE"},
    };
    QStringList args{"full", "--chip", "auto", "--key-per-board", keys_, "--build-dir", mixed,
                     "--yes", "--no-boot-watch", "-p", "SIM-OK"};
    sim_.create("SIM-OK", "esp32c3");
    for (const auto& c : cases) {
        sim_.create(c.port, "esp32c3");
        sim_.fault(c.port, c.fault);
        args << "-p" << c.port;
    }
    const Run run = cli(args, "0.1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.out.contains("4 board(s): 1 succeeded, 3 failed")) << run.out;
    EXPECT_TRUE(sim_.boots("SIM-OK").first);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+-\\s+\\d+:\\d\\d\\s+Failed: The chip on %1 could not be "
                           "found out: .*%2")
                .arg(c.port, QRegularExpression::escape(c.says)))))
            << run.out;
        EXPECT_TRUE(sim_.burns(c.port).isEmpty());
    }
    EXPECT_EQ(QDir(keys_).entryList({"*.bin"}, QDir::Files).size(), 1);  // SIM-OK's only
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

// Ctrl+C while several boards burn (the terminal signals the whole group,
// the tools too): each board's burn in progress, and the burns that must
// follow it, finish; no board then gets its protections.
TEST_F(Batch, CtrlCWhileBoardsBurnLetsEachSequenceEndWithoutProtections) {
    const QStringList ports{"SIM-A", "SIM-B"};
    for (const QString& port : ports) {
        sim_.create(port, "esp32c3");
    }
    sim_.burn_fault("SIM-A", "burn-key", "pause-before");
    sim_.burn_fault("SIM-B", "SPI_BOOT_CRYPT_CNT", "pause-before");
    QProcess process;
    start_in_group(process, {"burn_key", "--chip", "esp32c3", "--key-per-board", keys_, "--yes",
                             "--disable-jtag", "-p", "SIM-A", "-p", "SIM-B"});
    sim_.wait_paused("SIM-A");
    sim_.wait_paused("SIM-B");
    ::kill(-pid_t(process.processId()), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim_.resume("SIM-A");
    sim_.resume("SIM-B");
    ASSERT_TRUE(process.waitForFinished(120000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitCode(), 1) << out;
    EXPECT_TRUE(out.contains("2 board(s): 0 succeeded, 2 failed")) << out;
    for (const QString& port : ports) {
        SCOPED_TRACE(port.toStdString());
        EXPECT_TRUE(out.contains(QRegularExpression(
            QStringLiteral("\\n%1\\s+\\S+\\s+\\d+:\\d\\d\\s+Failed: Cancelled").arg(port))))
            << out;
        const QJsonObject board = sim_.show(port);
        EXPECT_TRUE(board["key_programmed"].toBool());
        EXPECT_TRUE(board["flash_encryption_enabled"].toBool());
        EXPECT_EQ(board["efuses"].toObject()["DIS_PAD_JTAG"].toInt(), 0);
    }
}

TEST_F(Batch, TheRulesBeforeSeveralBoardsStart) {
    sim_.create("SIM-A", "esp32c3");
    sim_.create("SIM-B", "esp32c3");
    // A build folder whose esp32s3 folder lacks its application.
    sim_.control({"sample-firmware", "--output", tree_.path("half-build/esp32s3"), "--chip",
                  "esp32s3"});
    QFile::remove(tree_.path("half-build/esp32s3/Sketch.ino.bin"));
    // A build of the old layout: a sketch folder per chip, none named as a chip.
    sim_.control({"sample-firmware", "--output", tree_.path("sketches/Sketch-esp32s3/build"),
                  "--chip", "esp32s3"});
    const struct {
        const char* name;
        QStringList args;
        QStringList says;
    } cases[] = {
        {"one key for several boards, not asked for",
         {"burn_key", "-p", "SIM-A", "-p", "SIM-B", "--chip", "esp32c3", "-k", "k.bin", "--yes"},
         {"needs --key-per-board DIR"}},
        {"a burn without --yes",
         {"full", "-p", "SIM-A", "-p", "SIM-B", "--chip", "esp32c3", "--key-per-board", "keys"},
         {"needs --yes"}},
        {"an operation without a board",
         {"generate_key", "-p", "SIM-A", "-p", "SIM-B", "-k", "k.bin"},
         {"does not use a board"}},
        {"an update of one board",
         {"encrypt_flash", "-p", "SIM-A", "--chip", "esp32c3", "--update"},
         {"--update is for several boards"}},
        {"the chip found out on one board",
         {"chip_info", "-p", "SIM-A", "--chip", "auto"},
         {"--chip auto is for several boards"}},
        {"a chip folder whose images are incomplete",
         {"encrypt_flash", "-p", "SIM-A", "-p", "SIM-B", "--chip", "auto", "--build-dir",
          "half-build", "--key-per-board", "keys", "--yes"},
         {"The images for the ESP32-S3 (the folder half-build/esp32s3): All four binaries are "
          "required",
          "Missing: application (none given)"}},
        {"a firmware folder without a folder per chip",
         {"full", "-p", "SIM-A", "-p", "SIM-B", "--chip", "auto", "--build-dir", "sketches",
          "--key-per-board", "keys", "--yes"},
         {"The firmware folder sketches has no folder named after a chip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = cli(c.args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        for (const QString& said : c.says) {
            EXPECT_TRUE(run.err.contains(said)) << said << "\n" << run.err;
        }
        // No chip is named that nobody chose.
        EXPECT_FALSE(run.err.contains("ESP32-S2")) << run.err;
    }
    EXPECT_TRUE(sim_.history("SIM-A").isEmpty());
    EXPECT_TRUE(sim_.history("SIM-B").isEmpty());
}

}  // namespace
}  // namespace skarvel
