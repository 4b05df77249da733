// pellmark_cli_v3 as a user or a script runs it, against simulated boards:
// usage errors, exit statuses, confirmation, the image fill, Ctrl+C, and an
// installed copy that hosts the tools itself.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QRegularExpression>
#include <thread>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>

#include <cstring>
#endif

#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

// The path arrives as a string literal from a compile definition, because QStringLiteral builds
// its data at compile time and accepts nothing else.
const QString kCli = QStringLiteral(SKARVEL_CLI_PATH);
const QString kPort = QStringLiteral("COM3");

// What one finished run left behind. The outcome of an operation is looked for in out, while usage
// errors and signal notices are looked for in err.
struct CliRun {
    int status = -1;
    QString out;
    QString err;
    // Empty parts are skipped so that last() is the last line with text: "a\nb\n" gives a and b,
    // not a trailing empty string. Calling last() on the result needs at least one such line.
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
};

// Gives every test its own simulated ESP32-S3 on COM3 and a temporary tree with sample firmware in
// build. A test starts the real executable as a child process, waits for its exit status and
// output, then asks sim_ what reached the board. Checking both sides catches a program that
// reports one thing and does another.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_.create(kPort, "esp32s3");
        build_ = tree_.path("build");
        // The images are created by the simulator, so the board and build_ must be set up first.
        // After the rename below, only the application is called app.bin; the bootloader and
        // partition images keep their Sketch.ino names, which the folder fill has to cope with.
        sim_.control({"sample-firmware", "--output", build_});
        // The Help page's example names its application app.bin.
        QFile::rename(build_ + "/Sketch.ino.bin", build_ + "/app.bin");
    }

    // Blocks until the program exits, for at most two minutes. Without a cwd it runs in the root
    // of the temporary tree, so a relative "build" in the arguments means the sample firmware and
    // "nowhere" names nothing.
    CliRun cli(const QStringList& args, const QString& cwd = {}) {
        QProcess process;
        process.setWorkingDirectory(cwd.isEmpty() ? tree_.path() : cwd);
        // The arguments go to the program as a list with no shell between, so an argument such as
        // " / " arrives as one piece with its blanks.
        process.start(kCli, args);
        process.closeWriteChannel();  // standard input is not a terminal
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns a CliRun.
        EXPECT_TRUE(process.waitForFinished(120000)) << args.join(' ').toStdString();
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Runs in a pseudo-terminal and types `answer` at the question.
    CliRun in_terminal(const QString& answer, const QStringList& args, const QString& cwd) {
        QProcess process;
        process.setWorkingDirectory(cwd);
        // The helper script receives the answer first, then "--", then the command to run, so
        // options meant for the program stay apart from its own. The err field is left empty here:
        // callers look for the question and the refusal in out.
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

    // Its history(), burns() and show() are read after a run to see which tool runs, burns and
    // fuse values the board really got.
    testing::SimBoards sim_;
    testing::TempTree tree_;
    QString build_;
};

// Each row is a separate run that must end with status 2 and an "error: " line on standard error.
// Status 1 is kept for operations that started and failed, so a script can tell a wrong command
// line from a wrong board.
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
    // Several rows name COM3, which does have a board, so an empty history shows that the
    // arguments are checked before any tool is started.
    EXPECT_TRUE(sim_.history(kPort).isEmpty());
    // Errors name the next step.
    EXPECT_TRUE(cli({"chip_info"}).err.contains("Give the port with -p PORT."));
    // No board or key file is needed for this message: the missing binaries are reported although
    // k.bin does not exist either.
    EXPECT_TRUE(cli({"encrypt", "-k", "k.bin"}).err.contains("--build-dir DIR"));
}

TEST_F(Cli, HelpListsEverySubCommandWithAnExample) {
    const CliRun help = cli({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* sub : {"generate_key", "burn_key", "encrypt", "flash", "flash_plain",
                            "encrypt_flash", "full", "chip_info", "detect_chip", "erase_flash",
                            "scan", "status"}) {
        // The newline, two blanks and the blank after the name tie the match to an entry of the
        // list. Without the last blank, the entry for flash_plain would also satisfy the search
        // for flash.
        EXPECT_TRUE(help.out.contains(QString("\n  %1 ").arg(sub))) << sub;
        EXPECT_TRUE(help.out.contains(QString("pellmark_cli_v3 %1").arg(sub))) << sub;
    }
    EXPECT_TRUE(help.out.contains("Without a key file at the key path it stops, unless --new-key"));
    const CliRun version = cli({"--version"});
    EXPECT_EQ(version.status, 0);
    // The comparison is exact, final newline included, so a change of version number has to be
    // made here as well.
    EXPECT_EQ(version.out, "pellmark_cli_v3 (Skarvel) 4.1\n");
}

// The steps share one board and one key file, so their order matters. Plaintext flashing and
// erasing succeed while encryption is off, burn_key then turns it on for good, and the same two
// commands must fail near the end. Moving a row across burn_key changes its expected result.
TEST_F(Cli, EachSubCommandSucceedsWithStampedLinesAndAnOutcome) {
    const QString key = tree_.path("keys/k.bin");
    // The board's boot log is served on a pseudo-terminal: every write that
    // restarts it is followed by the first-boot watch, on by default.
    testing::BootPort board(sim_, "esp32s3");
    // The steps use this port and not COM3, since this is the one with a boot log to read.
    const QString port = board.port();
    const struct {
        QStringList args;
        int status;
        // Only the start of the line is compared, which leaves room for paths and other details
        // after it. A null pointer skips the check, as for the scan of a folder that does not
        // exist.
        const char* last;  // the last line of standard output
    } steps[] = {
        {{"generate_key", "-k", key}, 0, "Success: Key generated: "},
        {{"scan", "build"}, 0, "  app: "},
        {{"flash_plain", "-p", port, "--chip", "esp32s3", "-a", "build/app.bin"},
         0,
         "Success: Flashed 4 plaintext image(s)"},
        {{"status", "-p", port, "--chip", "esp32s3"}, 0, "Flash encryption: disabled"},
        {{"detect_chip", "-p", port}, 0, "Success: The board on "},
        {{"erase_flash", "-p", port, "--chip", "esp32s3", "--yes"},
         0,
         "Success: Flash erased: the board holds no firmware until new firmware is written"},
        // Another chip than the board's: the cause and what to give instead.
        {{"burn_key", "-p", port, "--chip", "esp32c3", "-k", key, "--yes"},
         1,
         "Failed: The chip's state could not be read"},
        {{"encrypt", "--chip", "esp32s3", "-k", key, "--build-dir", "build"},
         0,
         "Success: Encrypted 4 file(s)"},
        {{"burn_key", "-p", port, "--chip", "esp32s3", "-k", key, "--yes"},
         0,
         "Success: Key burned successfully"},
        {{"flash", "-p", port, "--chip", "esp32s3", "-k", key, "--build-dir", "build"},
         0,
         "Success: Flashed 4 encrypted image(s)"},
        {{"encrypt_flash", "-p", port, "--chip", "esp32s3", "-k", key, "-a", "build/app.bin",
          "--yes"},
         0,
         "Success: Flashed and encrypted 4 image(s) on device"},
        {{"chip_info", "-p", port, "--chip", "esp32s3"}, 0, "Success: Chip info retrieved"},
        {{"status", "-p", port, "--chip", "esp32s3"}, 0, "Flash encryption: enabled"},
        {{"erase_flash", "-p", port, "--chip", "esp32s3", "--yes"},
         1,
         "Failed: Flash encryption is enabled on this chip, and esptool does not erase"},
        // The main failures: plaintext onto the encrypted board, a port with no board.
        {{"flash_plain", "-p", port, "--chip", "esp32s3", "-a", "build/app.bin"},
         1,
         "Failed: Flash encryption is enabled on this chip: plaintext firmware would not boot."},
        {{"chip_info", "-p", "COM99", "--chip", "esp32s3"}, 1, "Failed: Failed to read chip info"},
        {{"status", "-p", "COM99"}, 1, "Failed: the chip's state could not be read on COM99"},
        {{"scan", "nowhere"}, 1, nullptr},
    };
    // Matches a clock time in brackets followed by a blank, such as "[09:41:07] ".
    const QRegularExpression stamp("^\\[\\d\\d:\\d\\d:\\d\\d\\] ");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.args.join(' ').toStdString());
        const CliRun run = cli(step.args);
        EXPECT_EQ(run.status, step.status) << run.out.toStdString() << run.err.toStdString();
        if (step.last != nullptr) {
            // Stops the test here if nothing was printed, because last() must not be called on an
            // empty list.
            ASSERT_FALSE(run.lines().isEmpty());
            EXPECT_TRUE(run.lines().last().startsWith(step.last))
                << run.lines().last().toStdString();
        }
        // The row with the wrong chip is also checked at its end: the message has to name the chip
        // that was found, not just report a failure.
        if (step.args.contains("esp32c3")) {
            EXPECT_TRUE(run.lines().last().endsWith("Select ESP32-S3 as the chip and run it again."))
                << run.lines().last().toStdString();
        }
        // The test goes by the first letter alone, so a new sub-command that starts with "s" would
        // skip the stamp check too.
        const bool operation = !step.args.first().startsWith("s");  // not scan or status
        if (operation && step.status == 0) {
            // Any scan lines first (unstamped, as on the Firmware tab), then
            // the operation's stamped lines, then the outcome.
            const QStringList lines = run.lines();
            // Looks for the line that ends in "] Starting: " and the sub-command, and so steps
            // over unstamped scan lines. For flash_plain with two scan lines in front, start ends
            // up as 2.
            qsizetype start = 0;
            while (start < lines.size() &&
                   !lines[start].endsWith("] Starting: " + step.args.first())) {
                ++start;
            }
            // If no starting line was found, start equals the number of lines. Without this stop
            // the loop below would have nothing to look at and would pass.
            ASSERT_LT(start, lines.size()) << run.out.toStdString();
            for (const QString& line : lines.mid(start, lines.size() - start - 1)) {
                EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
            }
        }
    }
    // Asked after the refused erase and the refused plaintext flash, so neither may have damaged
    // the encrypted firmware written before them.
    EXPECT_TRUE(sim_.boots(port).first);
}

// Release mode is asked for by name, shown before it is done (every eFuse
// with what it takes away, the question's plain words), and said after it
// (the status: release mode, no plaintext reflash left).
TEST_F(Cli, ReleaseModeIsSaidBeforeItIsDoneAndShownAfter) {
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.4");
    testing::BootPort board(sim_, "esp32s3");
    const QStringList full{"full",    "-p", board.port(), "--chip", "esp32s3", "-k",
                           "key.bin", "--new-key", "--build-dir", "build", "--release"};
    const CliRun misplaced = cli({"flash_plain", "-p", board.port(), "--chip", "esp32s3",
                                  "--build-dir", "build", "--release"});
    EXPECT_EQ(misplaced.status, 2);
    EXPECT_TRUE(misplaced.err.contains("--release is for encrypt_flash and full"))
        << misplaced.err.toStdString();

    const CliRun preview = cli(full + QStringList{"--dry-run"});
    EXPECT_EQ(preview.status, 0) << preview.out.toStdString();
    for (const char* said :
         {"eFuse DIS_DOWNLOAD_MANUAL_ENCRYPT: 0 -> 1 (takes away encrypting firmware on the chip "
          "over serial (esptool --encrypt))",
          "eFuse SPI_BOOT_CRYPT_CNT: 0b001 -> 0b111 (takes away every plaintext reflash",
          "write-protect-efuse DIS_ICACHE", "eFuse ENABLE_SECURITY_DOWNLOAD: 0 -> 1",
          "cannot be flashed with plaintext, read back, or encrypted on the chip over serial"}) {
        EXPECT_TRUE(preview.out.contains(said)) << said << "\n" << preview.out.toStdString();
    }
    EXPECT_FALSE(preview.out.contains("left in development mode")) << preview.out.toStdString();
    for (const QStringList& run : sim_.history(board.port())) {
        for (const char* changes : {"burn-efuse", "burn-key", "write-protect-efuse", "write-flash"}) {
            EXPECT_FALSE(run.contains(changes)) << "the dry run ran " << run.join(' ').toStdString();
        }
    }

    const CliRun done = cli(full + QStringList{"--yes"});
    ASSERT_EQ(done.status, 0) << done.out.toStdString();
    EXPECT_TRUE(done.lines().last().startsWith("Success: Full process completed; release mode on"))
        << done.lines().last().toStdString();
    const CliRun status = cli({"status", "-p", board.port(), "--chip", "esp32s3"});
    EXPECT_EQ(status.status, 0) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains("Release mode: on (Secure Download Mode)"))
        << status.out.toStdString();
    EXPECT_TRUE(status.out.contains("no plaintext reflash left")) << status.out.toStdString();
}

// Only app.bin is named on the command line. The other three images must be found beside it and
// written in the same run, or the board would have an application and nothing to start it.
TEST_F(Cli, AnApplicationGivenAloneBringsItsFolderAlong) {
    const CliRun run =
        cli({"flash_plain", "-p", kPort, "--chip", "esp32s3", "--no-boot-watch", "-a",
             build_ + "/app.bin"});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    QStringList written;
    for (const QStringList& r : sim_.history(kPort)) {
        if (r.contains("write-flash")) {
            // Everything up to and including "detect" is dropped, so [..., "detect", "0x0", path]
            // leaves just the pairs of offset and file. If there were several writes, the last one
            // would be kept.
            written = r.mid(r.indexOf("detect") + 1);
        }
    }
    // The whole list is compared, so an extra image, a missing one or another order fails. The
    // three files found in the folder are expected with native separators, while the application
    // keeps the spelling it was given.
    EXPECT_EQ(
        written,
        (QStringList{"0x0", QDir::toNativeSeparators(build_ + "/Sketch.ino.bootloader.bin"),
                     "0x8000", QDir::toNativeSeparators(build_ + "/Sketch.ino.partitions.bin"),
                     "0xe000", QDir::toNativeSeparators(build_ + "/boot_app0.bin"), "0x10000",
                     build_ + "/app.bin"}));
}

TEST_F(Cli, BurningNeedsAYesAndANewKeyNeedsToBeAskedFor) {
    // Key and application are relative names and every run below uses build_ as its working
    // folder. The messages are still expected to show the full path, so the user sees where a new
    // key would go.
    const QStringList full{"full", "-p",      kPort, "--chip", "esp32s3", "--no-boot-watch",
                           "-k",   "key.bin", "-a",  "app.bin"};
    // No terminal, no --yes: refused before anything runs.
    const CliRun refused = cli(full + QStringList{"--new-key"}, build_);
    // --new-key is already given, so the missing confirmation is the only thing left to refuse.
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.contains("add --yes")) << refused.err.toStdString();
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    // Erasing a whole flash needs its yes too.
    const CliRun erase = cli({"erase_flash", "-p", kPort, "--chip", "esp32s3"}, build_);
    EXPECT_EQ(erase.status, 2);
    EXPECT_TRUE(erase.err.contains("erase_flash erases the whole flash, which cannot be undone"))
        << erase.err.toStdString();
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    // A key path that names no file is a typo until --new-key says otherwise:
    // --yes alone never burns a brand-new key.
    const CliRun typo = cli(full + QStringList{"--yes"}, build_);
    // Here the confirmation is given and the key file is missing, the reverse of the first run.
    // Each of the two options is thus shown to be needed by itself.
    EXPECT_EQ(typo.status, 2);
    EXPECT_TRUE(typo.err.contains("There is no key file at " + build_ + "/key.bin"))
        << typo.err.toStdString();
    EXPECT_TRUE(typo.err.contains("add --new-key"));
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    // At a terminal, "n" does nothing; the question names the new key.
    const CliRun declined = in_terminal("n", full + QStringList{"--new-key"}, build_);
    // Declining counts as a command that was not carried out, so it has the status of a usage
    // error and not that of a failed operation.
    EXPECT_EQ(declined.status, 2);
    EXPECT_TRUE(declined.out.contains("This can burn the encryption key into the chip."));
    EXPECT_TRUE(declined.out.contains("There is no key file at " + build_ +
                                      "/key.bin: a NEW key will be generated there"))
        << declined.out.toStdString();
    EXPECT_TRUE(declined.out.contains("Not confirmed: nothing was done."));
    // The question comes after the checks, which read the board: nothing more.
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());
    // The history need not be empty this time, since the checks before the question read the
    // board. Only a flash write would break the promise that nothing was done.
    for (const QStringList& run : sim_.history(kPort)) {
        EXPECT_FALSE(run.contains("write-flash"));
    }

    // Answered "y": the new key is made where it was asked for, and nowhere else.
    const CliRun done = in_terminal("y", full + QStringList{"--new-key"}, build_);
    // The same command as the declined one, on the same board. It can only succeed if the "n"
    // above left no key file and no burned fuse in the way.
    EXPECT_EQ(done.status, 0) << done.out.toStdString();
    EXPECT_TRUE(done.out.contains("Success: Full process completed"));
    EXPECT_TRUE(QFileInfo(build_ + "/key.bin").isFile());
    EXPECT_FALSE(
        QFileInfo::exists(QDir::homePath() + "/Documents/Skarvel/flash_encryption_key.bin"));
    EXPECT_TRUE(sim_.boots(kPort).first);
    const CliRun key = cli({"generate_key"}, build_);
    EXPECT_EQ(key.status, 0);
}

TEST_F(Cli, AKeyIsWrittenWhereAskedOrNotAtAll) {
    const QString default_key = QDir::homePath() + "/Documents/Skarvel/flash_encryption_key.bin";
    // Removes any leftover first, because the loop asserts after each failure that no key turned
    // up in the default place.
    QFile::remove(default_key);
    tree_.write("target.txt", "someone else's file");
    // The first argument is the existing file and the second is the link to create, so link.bin
    // points at target.txt.
    QFile::link(tree_.path("target.txt"), tree_.path("link.bin"));
    tree_.write("file.txt", "a file, not a folder");
    // Each path fails at a different step: the link is refused as such, a folder cannot be made
    // below file.txt because that is a regular file, and a name of 300 letters is longer than the
    // 255 bytes common file systems allow.
    const struct {
        const char* name;
        QString key;
        const char* says;
    } cases[] = {
        {"a symbolic link", tree_.path("link.bin"), "is a symbolic link"},
        {"below a regular file", tree_.path("file.txt/k.bin"), "Cannot create the key folder"},
        {"a name too long for the system", tree_.path(QString(300, 'k') + ".bin"),
         "Cannot write the key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = cli({"generate_key", "-k", c.key});
        // These are failures of the operation and not of the command line, so the status is 1 and
        // the reason is on standard output.
        EXPECT_EQ(run.status, 1) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains(c.says)) << run.out.toStdString();
        // A failed write must not fall back to the default place, or the user would have a key in
        // a folder they did not ask for.
        EXPECT_FALSE(QFileInfo::exists(default_key));
    }
    QFile target(tree_.path("target.txt"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // The old content proves that the key was not written through the link into the file behind
    // it.
    EXPECT_EQ(target.readAll(), "someone else's file");
    // A path of nothing but blanks and slashes means the default place, never
    // the root folder.
    const CliRun slash = cli({"generate_key", "-k", " / "});
    EXPECT_EQ(slash.status, 0) << slash.out.toStdString();
    EXPECT_TRUE(QFileInfo(default_key).isFile());
}

// An option that takes a value takes the next argument whatever it looks like. In the first row
// "--run-tool=espefuse" therefore becomes the port, and "summary" is left over as the argument to
// complain about.
TEST_F(Cli, ArgumentsThatAreNotWhatTheySeemAreUsageErrors) {
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        // Never a request to host a tool: only a first argument is.
        {{"chip_info", "-p", "--run-tool=espefuse", "--chip", "esp32s3", "summary"},
         "Unexpected argument 'summary'"},
        {{"chip_info", "-p", kPort, "--esptool-dir", "/nonexistent/tools"},
         "The esptool folder does not exist: /nonexistent/tools"},
        {{"flash_plain", "-p", kPort, "--chip", "esp32s3", "--build-dir", "build", "--baud",
          "abc"},
         "The baud rate \"abc\" is not a positive whole number"},
        {{"flash_plain", "-p", kPort, "--chip", "esp32s3", "--build-dir", "build",
          "--boot-baud", "fast"},
         "Boot log: The baud rate \"fast\" is not a positive whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun run = cli(c.args);
        EXPECT_EQ(run.status, 2) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(c.says)) << run.err.toStdString();
    }
    // The rows with valid ports and bad baud rates matter here: the numbers are checked before
    // anything is sent to the board.
    EXPECT_TRUE(sim_.history(kPort).isEmpty());
}

#ifdef Q_OS_UNIX
// A command-line run in a process group of its own, as a shell runs a job.
class Job {
  public:
    Job(const QStringList& args, const QString& cwd) {
        process_.setWorkingDirectory(cwd);
        // Runs in the child between fork and exec and makes the child the leader of a new group
        // whose number is its own pid. Signals sent to that group then reach the program without
        // hitting the test runner.
        process_.setChildProcessModifier([] { ::setpgid(0, 0); });
        process_.start(QStringLiteral(SKARVEL_CLI_PATH), args);
        process_.closeWriteChannel();
        // signal_group needs a real pid. Before the start processId() is 0, and kill with 0 would
        // signal the test's own process group.
        process_.waitForStarted();
    }
    // A signal to the whole group, as a terminal sends Ctrl+C or a hang-up.
    void signal_group(int signal) { ::kill(-pid_t(process_.processId()), signal); }
    void close_output() { process_.closeReadChannel(QProcess::StandardOutput); }
    CliRun wait() {
        EXPECT_TRUE(process_.waitForFinished(120000));
        // A process ended by a signal has no meaningful exit code, so it is reported as -1, which
        // no expected status can match.
        return {process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1,
                QString::fromUtf8(process_.readAllStandardOutput()),
                QString::fromUtf8(process_.readAllStandardError())};
    }

  private:
    QProcess process_;
};

// The hanging tool would never return by itself, so the run can only end because the signal
// stopped it. This is the counterpart of the burn tests below, where the tool must not be stopped.
TEST_F(Cli, CtrlCStopsTheRunningTool) {
    sim_.fault(kPort, "hang");
    Job chip_info({"chip_info", "-p", kPort, "--chip", "esp32s3"}, build_);
    // Gives the program time to start the tool and get stuck in it; a signal sent at once could
    // arrive before there is a tool to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    chip_info.signal_group(SIGINT);
    const CliRun stopped = chip_info.wait();
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(stopped.err.contains("Cancel requested: stopping the running tool"));
    EXPECT_TRUE(stopped.lines().last().startsWith("Failed: Cancelled"))
        << stopped.out.toStdString();
}

// A burn cut short could leave the chip half configured, so a signal during the key or counter
// burn is only noted. Both burns are completed, then the run stops before the optional JTAG step
// and reports itself as cancelled.
TEST_F(Cli, ASignalAtAnyBurnLetsTheSequenceEndAndSkipsTheProtections) {
    tree_.write("build/key.bin", testing::test_key(3));
    const QStringList burn{"burn_key", "-p",      kPort,   "--chip",         "esp32s3",
                           "-k",       "key.bin", "--yes", "--disable-jtag"};
    const struct {
        int signal;
        const char* at;
    } cases[] = {
        {SIGINT, "burn-key"},
        {SIGTERM, "burn-key"},
        {SIGHUP, "burn-key"},
        {SIGINT, "SPI_BOOT_CRYPT_CNT"},
        {SIGTERM, "SPI_BOOT_CRYPT_CNT"},
        {SIGHUP, "SPI_BOOT_CRYPT_CNT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " at " + c.at);
        // Burned fuses cannot be cleared, so every case needs a new board; otherwise the second
        // one would find the key and counter already set.
        sim_.replace(kPort, "esp32s3");
        sim_.burn_fault(kPort, c.at, "pause-before");
        Job job(burn, build_);
        // The signal is sent only once the burn is known to be paused, so it lands inside the burn
        // in every case.
        sim_.wait_paused(kPort);
        job.signal_group(c.signal);
        job.signal_group(c.signal);  // a second one changes nothing
        // Leaves the program time to handle both signals while the burn still stands still.
        // Resumed at once, the burn might be over before the signals were seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sim_.resume(kPort);
        const CliRun run = job.wait();
        EXPECT_TRUE(run.err.contains("an eFuse burn is in progress and is never interrupted"))
            << run.err.toStdString();
        // Encryption is on, yet the status is 1, because the requested protection was not applied.
        // A script must not take this for a complete run.
        EXPECT_EQ(run.status, 1) << run.out.toStdString();
        EXPECT_TRUE(run.out.contains("SUCCESS: Flash encryption enabled!"));
        EXPECT_TRUE(run.lines().last().startsWith("Failed: Cancelled")) << run.out.toStdString();
        const QJsonObject board = sim_.show(kPort);
        EXPECT_TRUE(board["flash_encryption_enabled"].toBool());
        // Zero shows that the JTAG fuse asked for with --disable-jtag was left alone after the
        // cancel.
        EXPECT_EQ(board["efuses"].toObject()["DIS_PAD_JTAG"].toInt(), 0);
    }
}

// On Unix a write to a pipe without a reader raises SIGPIPE, which ends a process by default. The
// pipe is closed before the counter burn goes on, so the program has to survive its own later
// output. Only the status and the board are checked, as the output can no longer be read.
TEST_F(Cli, AReaderThatGoesAwayNeverStopsABurnSequence) {
    tree_.write("build/key.bin", testing::test_key(3));
    sim_.burn_fault(kPort, "SPI_BOOT_CRYPT_CNT", "pause-before");
    Job job({"burn_key", "-p", kPort, "--chip", "esp32s3", "-k", "key.bin", "--yes"}, build_);
    sim_.wait_paused(kPort);
    job.close_output();  // later writes meet a closed pipe
    sim_.resume(kPort);
    const CliRun run = job.wait();
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(sim_.show(kPort)["flash_encryption_enabled"].toBool());
}

TEST_F(Cli, AKilledRunLeavesABoardTheNextRunFinishes) {
    tree_.write("build/key.bin", testing::test_key(3));
    const QStringList burn{"burn_key", "-p", kPort, "--chip", "esp32s3", "-k", "key.bin", "--yes"};
    // Killed while the key burn runs: that tool, in a group of its own, ends
    // its burn; the counter is never started.
    sim_.burn_fault(kPort, "burn-key", "pause-after");
    Job job(burn, build_);
    sim_.wait_paused(kPort);
    // SIGKILL cannot be caught, so the program gets no chance to clean up or to wait for its tool.
    job.signal_group(SIGKILL);
    job.wait();
    sim_.resume(kPort);
    // The burn tool outlives the killed program, so job.wait() says nothing about it. The board
    // may be read only after the tool has finished.
    sim_.wait_idle(kPort);
    const QJsonObject board = sim_.show(kPort);
    // These two stop the test if they fail, since the rest only makes sense with the key burned
    // and the counter still untouched.
    ASSERT_TRUE(board["key_programmed"].toBool());
    ASSERT_FALSE(board["flash_encryption_enabled"].toBool());

    // The lock died with its holder; the next run sees a half-burned board
    // and finishes it, burning the counter and never the key again.
    const qsizetype before = sim_.burns(kPort).size();
    const CliRun again = cli(burn, build_);
    EXPECT_EQ(again.status, 0) << again.out.toStdString();
    EXPECT_EQ(sim_.burns(kPort).mid(before),
              (QList<QStringList>{{"burn-efuse", "SPI_BOOT_CRYPT_CNT", "1"}}));
    EXPECT_TRUE(sim_.show(kPort)["flash_encryption_enabled"].toBool());
}

TEST_F(Cli, OneBoardOneSkarvel) {
    tree_.write("build/key.bin", testing::test_key(3));
    // The pause keeps the first run, and with it the port, busy for as long as the test needs.
    sim_.burn_fault(kPort, "burn-key", "pause-before");
    Job first({"burn_key", "-p", kPort, "--chip", "esp32s3", "-k", "key.bin", "--yes"}, build_);
    sim_.wait_paused(kPort);
    // Counted while the first run is paused, so that any tool run added by the two refused
    // commands would show.
    const qsizetype runs = sim_.history(kPort).size();
    const CliRun second = cli({"chip_info", "-p", kPort, "--chip", "esp32s3"});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.lines().last().startsWith("Failed: The port COM3 is in use by another "
                                                 "Skarvel process (pid "))
        << second.out.toStdString();
    // The refusal also names the command that holds the port, so the user can tell which process
    // to wait for.
    EXPECT_TRUE(second.out.contains("pellmark_cli_v3 burn_key")) << second.out.toStdString();
    EXPECT_EQ(sim_.history(kPort).size(), runs);  // the second one never touched the board
    const CliRun status = cli({"status", "-p", kPort, "--chip", "esp32s3"});
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(status.out.contains("is in use by another Skarvel process")) << status.out.toStdString();
    EXPECT_EQ(sim_.history(kPort).size(), runs);
    sim_.resume(kPort);
    // The first run has to end as if nobody had interfered. After that the same chip_info that was
    // refused must succeed, which shows the port is released when its holder exits.
    EXPECT_EQ(first.wait().status, 0);
    EXPECT_EQ(cli({"chip_info", "-p", kPort, "--chip", "esp32s3"}).status, 0);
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
    EXPECT_FALSE(sim_.history(kPort).isEmpty());

    // The offline copies of a build are made in one start of the hosted
    // espsecure, each copy logged and placed as its own.
    const qsizetype recorded = sim_.environment().size();
    const QString key = tree_.write("hosted-key.bin", testing::test_key(4));
    process.start(exe, {"encrypt", "--chip", "esp32s3", "-k", key, "--build-dir", build_});
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString copies = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_EQ(process.exitCode(), 0) << copies.toStdString();
    EXPECT_EQ(copies.count("-> Created: "), 4) << copies.toStdString();
    EXPECT_FALSE(copies.contains("skarvel-run-ended")) << copies.toStdString();
    QSet<qint64> starts;
    qsizetype runs = 0;
    for (const QJsonObject& run : sim_.environment().mid(recorded)) {
        if (run["tool"].toString() == "espsecure") {
            starts.insert(run["pid"].toInteger());
            ++runs;
        }
    }
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(starts.size(), 1);
}

TEST_F(Cli, OperationsWithoutAKeyLeaveTheHomeFolderAlone) {
    testing::TempTree home;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables point into an empty folder, so a settings file or key folder made by the
    // program would appear there and not in the real home.
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path(".config"));
    process.setProcessEnvironment(env);
    // None of these three commands needs a key. One QProcess serves them all, which works because
    // each run has finished before the next start.
    for (const QStringList& args :
         {QStringList{"chip_info", "-p", kPort, "--chip", "esp32s3"},
          QStringList{"status", "-p", kPort, "--chip", "esp32s3"},
          QStringList{"scan", tree_.path("build")}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        process.start(kCli, args);
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString();
        // No key folder, no Documents: nothing at all.
        const QStringList made =
            QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // Hidden entries are listed too, or a new .config folder would go unnoticed. The check
        // follows every command, so the trace names the one that left something behind.
        EXPECT_TRUE(made.isEmpty()) << made.join(' ').toStdString();
    }
}

TEST_F(Cli, ACopyOutsideItsBuildTreeSaysItsToolsAreMissingAndRunsNoInterpreterFromPath) {
    // The command line copied (not linked) into a folder of its own, with a
    // python3 on PATH that would leave a mark if anything ran it.
    const QString exe = tree_.path("copy/pellmark_cli_v3");
    QDir().mkpath(tree_.path("copy"));
    // A copy, because a link could be resolved back to the build tree, where the tools would be
    // found.
    ASSERT_TRUE(QFile::copy(kCli, exe));
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The script stands in for python3 and creates the file python-ran when executed, so even a
    // run whose output is discarded leaves a trace.
    const QString fake = tree_.write("path/python3", QStringLiteral("#!/bin/sh\ntouch \"%1\"\n")
                                                          .arg(tree_.path("python-ran"))
                                                          .toUtf8());
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::ExeOwner);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The fake folder comes first so that its python3 wins any search, and the system folders stay
    // in so that the script can find touch.
    env.insert("PATH", tree_.path("path") + ":/usr/bin:/bin");
    // Clears the variables that could lead the program to an interpreter or to modules, so that
    // PATH is the remaining temptation.
    env.remove("SKARVEL_PYTHON");
    env.remove("PYTHONPATH");
    process.setProcessEnvironment(env);
    process.start(exe, {"chip_info", "-p", kPort, "--chip", "esp32s3"});
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // The command line is correct and only the tools are missing, so this is a failed operation
    // with status 1 and not a usage error.
    EXPECT_EQ(process.exitCode(), 1) << out.toStdString();
    // One clear reason, naming the folder where its tools should be.
    EXPECT_TRUE(out.contains(tree_.path("share/skarvel/esptool")) ||
                out.contains("share/skarvel/esptool"))
        << out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(tree_.path("python-ran")));
    EXPECT_TRUE(sim_.history(kPort).isEmpty());
}

}  // namespace
}  // namespace skarvel
