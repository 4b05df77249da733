// pellmark_cli_v3 as a user or a script runs it, against simulated boards:
// usage errors, exit statuses, confirmation, the image fill, Ctrl+C, and an
// installed copy that hosts the tools itself.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <thread>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);
const QString kPort = QStringLiteral("COM3");

struct CliRun {
    int status = -1;
    QString out;
    QString err;
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
};

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_.create(kPort, "esp32s3");
        build_ = tree_.path("build");
        sim_.control({"sample-firmware", "--output", build_});
        // The Help page's example names its application app.bin.
        QFile::rename(build_ + "/Sketch.ino.bin", build_ + "/app.bin");
    }

    CliRun cli(const QStringList& args, const QString& cwd = {}) {
        QProcess process;
        process.setWorkingDirectory(cwd.isEmpty() ? tree_.path() : cwd);
        process.start(kCli, args);
        process.closeWriteChannel();  // standard input is not a terminal
        EXPECT_TRUE(process.waitForFinished(120000)) << args.join(' ').toStdString();
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Runs in a pseudo-terminal and types `answer` at the question.
    CliRun in_terminal(const QString& answer, const QStringList& args, const QString& cwd) {
        QProcess process;
        process.setWorkingDirectory(cwd);
        process.start(testing::test_python(),
                      QStringList{testing::fixture("pty_run.py"), answer, "--", kCli} + args);
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()), {}};
    }

    bool wrote_flash() {
        for (const QStringList& run : sim_.history(kPort)) {
            if (run.contains("write-flash")) {
                return true;
            }
        }
        return false;
    }

    testing::SimBoards sim_;
    testing::TempTree tree_;
    QString build_;
};

TEST_F(Cli, UsageErrorsExitWithTwoAndSayWhatToDo) {
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{}, "No sub-command given"},
        {{"erase"}, "Unknown sub-command 'erase'"},
        {{"chip_info", "--frobnicate"}, "Unknown option '--frobnicate'"},
        {{"chip_info", "-p"}, "Option -p needs a value"},
        {{"chip_info", "-p", "COM3", "extra"}, "Unexpected argument 'extra'"},
        {{"chip_info", "--yes=1"}, "Option --yes takes no value"},
        {{"chip_info"}, "Please select a serial port"},
        {{"encrypt", "-k", "key.bin"}, "All four binaries are required"},
        {{"burn_key", "-p", "COM3", "-k", "missing.bin"}, "Key file not found: missing.bin"},
        {{"flash", "-p", "COM3", "--build-dir", "build"}, "Missing encrypted file for bootloader"},
        {{"flash_plain", "-p", "COM3", "--build-dir", "nowhere"}, "No such folder: nowhere"},
        {{"status"}, "Please select a serial port"},
        {{"scan"}, "scan needs a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.err.contains(c.says)) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
    }
    EXPECT_TRUE(sim_.history(kPort).isEmpty());
    // Errors name the next step.
    EXPECT_TRUE(cli({"chip_info"}).err.contains("Give the port with -p PORT."));
    EXPECT_TRUE(cli({"encrypt", "-k", "k.bin"}).err.contains("--build-dir DIR"));
}

TEST_F(Cli, HelpListsEverySubCommandWithAnExample) {
    const CliRun help = cli({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* sub : {"generate_key", "burn_key", "encrypt", "flash", "flash_plain",
                            "encrypt_flash", "full", "chip_info", "scan", "status"}) {
        EXPECT_TRUE(help.out.contains(QString("\n  %1 ").arg(sub))) << sub;
        EXPECT_TRUE(help.out.contains(QString("pellmark_cli_v3 %1").arg(sub))) << sub;
    }
    EXPECT_TRUE(help.out.contains("A key path that names no file means a new key at the default"));
    const CliRun version = cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pellmark_cli_v3 (Skarvel) 4.1\n");
}

TEST_F(Cli, EachSubCommandSucceedsWithStampedLinesAndAnOutcome) {
    const QString key = tree_.path("keys/k.bin");
    const struct {
        QStringList args;
        int status;
        const char* last;  // the last line of standard output
    } steps[] = {
        {{"generate_key", "-k", key}, 0, "Success: Key generated: "},
        {{"scan", "build"}, 0, "  app: "},
        {{"flash_plain", "-p", kPort, "--chip", "esp32s3", "-a", "build/app.bin"},
         0,
         "Success: Flashed 4 plaintext image(s)"},
        {{"status", "-p", kPort, "--chip", "esp32s3"}, 0, "Flash encryption: disabled"},
        {{"encrypt", "--chip", "esp32s3", "-k", key, "--build-dir", "build"},
         0,
         "Success: Encrypted 4 file(s)"},
        {{"burn_key", "-p", kPort, "--chip", "esp32s3", "-k", key, "--yes"},
         0,
         "Success: Key burned successfully"},
        {{"flash", "-p", kPort, "--chip", "esp32s3", "--build-dir", "build"},
         0,
         "Success: Flashed 4 encrypted image(s)"},
        {{"encrypt_flash", "-p", kPort, "--chip", "esp32s3", "-k", key, "-a", "build/app.bin",
          "--yes"},
         0,
         "Success: Flashed and encrypted 4 image(s) on device"},
        {{"chip_info", "-p", kPort, "--chip", "esp32s3"}, 0, "Success: Chip info retrieved"},
        {{"status", "-p", kPort, "--chip", "esp32s3"}, 0, "Flash encryption: enabled"},
        // The main failures: plaintext onto the encrypted board, a port with no board.
        {{"flash_plain", "-p", kPort, "--chip", "esp32s3", "-a", "build/app.bin"},
         1,
         "Failed: Plaintext flash failed"},
        {{"chip_info", "-p", "COM99", "--chip", "esp32s3"}, 1, "Failed: Failed to read chip info"},
        {{"status", "-p", "COM99"}, 1, "Failed: the chip's state could not be read on COM99"},
        {{"scan", "nowhere"}, 1, nullptr},
    };
    const QRegularExpression stamp("^\\[\\d\\d:\\d\\d:\\d\\d\\] ");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args.join(' ').toStdString());
        const CliRun run = cli(step.args);
        EXPECT_EQ(run.status, step.status) << run.out.toStdString() << run.err.toStdString();
        if (step.last != nullptr) {
            ASSERT_FALSE(run.lines().isEmpty());
            EXPECT_TRUE(run.lines().last().startsWith(step.last))
                << run.lines().last().toStdString();
        }
        const bool operation = !step.args.first().startsWith("s");  // not scan or status
        if (operation && step.status == 0) {
            // Any scan lines first (unstamped, as on the Firmware tab), then
            // the operation's stamped lines, then the outcome.
            const QStringList lines = run.lines();
            qsizetype start = 0;
            while (start < lines.size() &&
                   !lines[start].endsWith("] Starting: " + step.args.first())) {
                ++start;
            }
            ASSERT_LT(start, lines.size()) << run.out.toStdString();
            for (const QString& line : lines.mid(start, lines.size() - start - 1)) {
                EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
            }
        }
    }
    EXPECT_TRUE(sim_.boots(kPort).first);
}

TEST_F(Cli, AnApplicationGivenAloneBringsItsFolderAlong) {
    const CliRun run =
        cli({"flash_plain", "-p", kPort, "--chip", "esp32s3", "-a", build_ + "/app.bin"});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    QStringList written;
    for (const QStringList& r : sim_.history(kPort)) {
        if (r.contains("write-flash")) {
            written = r.mid(r.indexOf("detect") + 1);
        }
    }
    EXPECT_EQ(
        written,
        (QStringList{"0x0", QDir::toNativeSeparators(build_ + "/Sketch.ino.bootloader.bin"),
                     "0x8000", QDir::toNativeSeparators(build_ + "/Sketch.ino.partitions.bin"),
                     "0xe000", QDir::toNativeSeparators(build_ + "/boot_app0.bin"), "0x10000",
                     build_ + "/app.bin"}));
}

TEST_F(Cli, BurningNeedsAYesFromATerminalOrTheOption) {
    const QStringList full{"full", "-p",      kPort, "--chip", "esp32s3",
                           "-k",   "key.bin", "-a",  "app.bin"};
    // No terminal, no --yes: refused before anything runs.
    const CliRun refused = cli(full, build_);
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.contains("add --yes")) << refused.err.toStdString();
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    // At a terminal, "n" does nothing.
    const CliRun declined = in_terminal("n", full, build_);
    EXPECT_EQ(declined.status, 2);
    EXPECT_TRUE(declined.out.contains("This can burn the encryption key into the chip."));
    EXPECT_TRUE(declined.out.contains("Not confirmed: nothing was done."));
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    // The Help page's example, exactly as printed, answered "y".
    const CliRun done = in_terminal("y", full, build_);
    EXPECT_EQ(done.status, 0) << done.out.toStdString();
    EXPECT_TRUE(done.out.contains("Success: Full process completed"));
    EXPECT_TRUE(sim_.boots(kPort).first);
    // And the other one.
    const CliRun key = cli({"generate_key"}, build_);
    EXPECT_EQ(key.status, 0);
}

#ifdef Q_OS_UNIX
// Ctrl+C in a terminal reaches the whole foreground process group.
CliRun interrupt_after(const QStringList& args, const QString& cwd, int ms, int times) {
    QProcess process;
    process.setWorkingDirectory(cwd);
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QStringLiteral(SKARVEL_CLI_PATH), args);
    process.closeWriteChannel();
    process.waitForStarted();
    const pid_t group = pid_t(process.processId());
    for (int i = 0; i < times; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(-group, SIGINT);
    }
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

TEST_F(Cli, CtrlCStopsTheRunningToolButNeverABurn) {
    sim_.fault(kPort, "hang");
    const CliRun stopped =
        interrupt_after({"chip_info", "-p", kPort, "--chip", "esp32s3"}, build_, 800, 1);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(stopped.err.contains("Cancel requested: stopping the running tool"));
    EXPECT_TRUE(stopped.out.contains("ERROR: Cancelled"));
    EXPECT_TRUE(stopped.lines().last().startsWith("Failed: Cancelled"))
        << stopped.out.toStdString();

    // Every tool run is a one-second burn that succeeds.
    sim_.script(kPort, testing::slow_success(1));
    tree_.write("build/key.bin", testing::test_key(3));
    const CliRun burned = interrupt_after(
        {"burn_key", "-p", kPort, "--chip", "esp32s3", "-k", "key.bin", "--yes"}, build_, 500, 2);
    EXPECT_TRUE(burned.err.contains("an eFuse burn is in progress and is never interrupted"));
    EXPECT_EQ(burned.status, 0) << burned.out.toStdString();
    EXPECT_TRUE(burned.out.contains("SUCCESS: Flash encryption enabled!"));
    EXPECT_EQ(sim_.history(kPort).size(), 3);  // chip_info above, then both burns to their end
}
#endif

TEST_F(Cli, AnInstalledCopyHostsTheToolsItself) {
    // An installed layout with the command line and the simulator, and no
    // window executable at all.
    const QString prefix = tree_.path("prefix");
    const QString exe = prefix + "/bin/pellmark_cli_v3";
    QDir().mkpath(prefix + "/bin");
    ASSERT_TRUE(QFile::copy(QStringLiteral(SKARVEL_SIM_PREFIX) + "/bin/pellmark_cli_v3", exe));
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char* package : {"devicesim", "esptool", "espsecure", "espefuse"}) {
        const QString from = testing::devicesim_dir() + "/" + package;
        for (const QString& file : QDir(from).entryList({"*.py"}, QDir::Files)) {
            tree_.copy(from + "/" + file,
                       QString("prefix/share/skarvel/esptool/%1/%2").arg(package, file));
        }
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("PYTHONPATH");  // only the bundled folder
    process.setProcessEnvironment(env);
    process.start(exe, {"chip_info", "-p", kPort, "--chip", "esp32s3"});
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitCode(), 0)
        << out.toStdString() << process.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains("simulated board, not real hardware"));
    EXPECT_EQ(sim_.history(kPort).size(), 1);
}

}  // namespace
}  // namespace skarvel
