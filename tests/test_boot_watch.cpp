// The first-boot watch: what a boot log says, the baud rate it is read at,
// and the serial reader against simulated boards' pseudo-terminals.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include "core/proof/boot_watch.h"
#include "core/tools/demo_mode.h"
#include "core/tools/tool_run.h"
#include "serial/boot_listener.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BootPort;
using testing::SimBoards;

// One log and what judge_boot_log must say of it. The verdict is compared exactly, but
// summary_holds is only a fragment looked for inside the summary, so the rest of that sentence may
// be reworded without touching the table.
struct LogCase {
    const char* name;
    QByteArray bytes;
    BootVerdict verdict;
    const char* summary_holds;
};

// Ends each string with CR LF, the last one too, so results can be joined with + and the next log
// still starts on a line of its own. An empty list gives empty bytes.
QByteArray lines(std::initializer_list<const char*> text) {
    QByteArray bytes;
    for (const char* line : text) {
        bytes += QByteArray(line) + "\r\n";
    }
    return bytes;
}

// A whole ROM start, from the banner to the entry line. The tests lean on its being complete:
// alone it counts as Boots, its banner line alone as Silent, and twice in one log it becomes "the
// ROM started 2 times".
const QByteArray ROM = lines({"ESP-ROM:esp32s3-20210327", "Build:Mar 27 2021",
                              "rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)",
                              "SPIWP:0xee", "mode:DIO, clock div:1", "load:0x3fce3808,len:0x44c",
                              "entry 0x403c9908"});

TEST(BootLog, EachLogGetsItsVerdict) {
    // Neighbouring cases differ in little, which shows what decides: the bootloader's first line
    // followed by "Hello from my sketch" is Boots, while the same line followed by the ROM banner
    // again is BootLoop. The garbage bytes are given with their length, 12, which includes the
    // line ends.
    const LogCase cases[] = {
        {"encrypted bootloader line",
         ROM + lines({"I (31) boot: ESP-IDF v5.1.2 2nd stage bootloader",
                      "I (45) flash_encrypt: flash encryption is enabled (1 plaintext flashes left)"}),
         BootVerdict::Boots, "flash encryption is enabled (1 plaintext flashes left)"},
        {"application output after the bootloader",
         ROM + lines({"I (31) boot: ESP-IDF v5.1.2 2nd stage bootloader", "Hello from my sketch"}),
         BootVerdict::Boots, "its application is running"},
        {"ROM hands over, nothing more (a quiet Arduino bootloader and sketch)", ROM,
         BootVerdict::Boots, "did not restart"},
        {"first lines missed, application heard", lines({"I (31) boot: Loaded app", "sensor ready"}),
         BootVerdict::Boots, "application is running"},
        {"images that do not decrypt",
         lines({"ESP-ROM:esp32s3-20210327", "rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)",
                "invalid header: 0xa5f0c3d2", "invalid header: 0xa5f0c3d2"}),
         BootVerdict::BootLoop, "invalid header: 0xa5f0c3d2"},
        {"classic ESP32 first ROM", lines({"ets Jun  8 2016 00:22:57", "rst:0x10 (RTCWDT_RTC_RESET)",
                                           "flash read err, 1000"}),
         BootVerdict::BootLoop, "flash read err, 1000"},
        {"plaintext partition table on an encrypted board",
         ROM + lines({"I (31) boot: ESP-IDF v5.1.2 2nd stage bootloader",
                      "E (52) flash_parts: partition 0 invalid magic number 0x5c2e",
                      "E (58) boot: Failed to verify partition table"}),
         BootVerdict::BootLoop, "invalid magic number"},
        {"the ROM banner again (a crash right after start)",
         ROM + lines({"I (31) boot: ESP-IDF v5.1.2 2nd stage bootloader"}) + ROM,
         BootVerdict::BootLoop, "the ROM started 2 times"},
        {"nothing", QByteArray(), BootVerdict::Silent, "nothing was heard"},
        {"garbage at a wrong baud rate", QByteArray("\xff\xfe\xc3\x28\x80\x81\r\n\xfe\xff\xc3\n", 12),
         BootVerdict::Silent, "only unreadable bytes"},
        {"text that is neither bootloader nor application", lines({"ESP-ROM:esp32s3-20210327"}),
         BootVerdict::Silent, "neither its bootloader nor its application"},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The verdict comes from the bytes alone, so no port or simulated board is needed here.
        const BootReport report = judge_boot_log(c.bytes);
        EXPECT_EQ(report.verdict, c.verdict) << report.summary.toStdString();
        EXPECT_TRUE(report.summary.contains(QLatin1String(c.summary_holds))) << report.summary;
    }
}

TEST(BootLog, ReadableLinesAreKeptAndGarbageCounted) {
    // ROM ends with a line break, so the undecodable bytes form one line between two readable
    // parts.
    const BootReport report =
        judge_boot_log(ROM + QByteArray("\xff\xfe\x80\r\n", 5) + lines({"Hello from my sketch"}));
    EXPECT_EQ(report.verdict, BootVerdict::Boots);
    // Lines are counted, not bytes: 0xff, 0xfe and 0x80 stand on one line and give 1.
    EXPECT_EQ(report.unreadable, 1);
    EXPECT_EQ(report.lines.first(), "ESP-ROM:esp32s3-20210327");
    EXPECT_EQ(report.lines.last(), "Hello from my sketch");
}

// A setting that parses as a number wins over the chip and its crystal. Without one, 74880 is
// expected only for an esp32c2 with a 26 MHz crystal, the usual rate scaled by the crystal: 115200
// * 26 / 40 = 74880. The esp32s3 keeps 115200 at 26 MHz.
TEST(BootLog, BaudRateFollowsTheSettingThenTheCrystal) {
    const struct {
        const char* chip;
        const char* output;
        const char* setting;
        qint32 baud;
    } cases[] = {
        {"esp32c2", "Crystal frequency:  26MHz\n", "", 74880},
        {"esp32c2", "Crystal frequency:  40MHz\n", "", 115200},
        {"esp32c2", "", "", 115200},  // no connect lines: the usual rate
        {"esp32s3", "Crystal frequency:  26MHz\n", "", 115200},
        {"esp32c2", "Crystal frequency:  26MHz\n", "115200", 115200},
        {"esp32s3", "", "74880", 74880},
        {"esp32s3", "", "fast", 115200},  // not a number: as the chip prints
    };
    for (const auto& c : cases) {
        // The first operand is made a std::string because two const char pointers cannot be added.
        SCOPED_TRACE(std::string(c.chip) + " / " + c.output + " / " + c.setting);
        EXPECT_EQ(boot_log_baud(c.chip, c.output, c.setting), c.baud);
    }
}

// A hard reset through the simulated esptool, as the operations restart a
// board. (A board whose fault garbles every output fails the run, but
// restarts all the same.)
RunOutcome restart(const QString& port, const QString& chip) {
    EngineOptions options;
    options.chip = chip;
    // read-mac only reads; it is there to carry the reset that esptool does after the command.
    ToolRun run{Tool::Esptool, {"--chip", chip, "-p", port, "--after", "hard-reset", "read-mac"}};
    return run_tool(run, options);
}

BootListenRequest request_for(const QString& port) {
    BootListenRequest request;
    request.port = port;
    // The tests judge the capture after listen_for_boot has returned, so the boot's output has to
    // arrive within this time.
    request.listen_ms = 2500;
    request.reappear_ms = 1000;
    return request;
}

// Members are built in this order and destroyed in reverse, so the launch form is set before the
// simulated boards exist and stays in force until they are gone.
class BootListener : public ::testing::Test {
  protected:
    testing::ScopedLaunchForm form_{testing::LaunchForm::Development};
    SimBoards sim_;
    testing::TempTree tree_;
};

TEST_F(BootListener, HearsTheBoardBootOnItsPseudoTerminal) {
    BootPort board(sim_, "esp32s3");
    const testing::ArduinoBuild build(tree_, "build", 3, "esp32s3");
    EngineOptions options;
    options.chip = "esp32s3";
    // The write ends with no-reset, so the boot that is heard comes from restart() below and not
    // from the flashing.
    ToolRun write{Tool::Esptool,
                  {"--chip", "esp32s3", "-p", board.port(), "--after", "no-reset", "write-flash",
                   "0x0", build.set.bootloader, "0x8000", build.set.partition, "0x10000",
                   build.set.app}};
    ASSERT_TRUE(run_tool(write, options).success);
    ASSERT_TRUE(restart(board.port(), "esp32s3").success);
    // Pseudo-terminals have no DTR or RTS: the reader goes on without them.
    const BootCapture capture = listen_for_boot(request_for(board.port()), nullptr);
    ASSERT_TRUE(capture.opened) << capture.problem;
    const BootReport report = judge_boot_log(capture.bytes);
    EXPECT_EQ(report.verdict, BootVerdict::Boots) << capture.bytes.toStdString();
    // Boots can be reached without any application output, as ROM alone shows, so the
    // application's own text is looked for as well.
    EXPECT_TRUE(report.lines.join('\n').contains("app_main")) << capture.bytes.toStdString();
}

TEST_F(BootListener, EachFaultGivesItsVerdict) {
    const struct {
        const char* fault;  // none: an erased board, which loops
        BootVerdict verdict;
    } cases[] = {
        {"none", BootVerdict::BootLoop},
        {"silent-boot", BootVerdict::Silent},
        {"garbage", BootVerdict::Silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        BootPort board(sim_, "esp32c3");
        if (QLatin1String(c.fault) != QLatin1String("none")) {
            sim_.fault(board.port(), c.fault);
        }
        restart(board.port(), "esp32c3");
        const BootCapture capture = listen_for_boot(request_for(board.port()), nullptr);
        // Two of the three cases expect Silent, which empty bytes would also give; without this
        // check a port that never opened could pass them.
        ASSERT_TRUE(capture.opened) << capture.problem;
        EXPECT_EQ(judge_boot_log(capture.bytes).verdict, c.verdict)
            << capture.bytes.toStdString();
    }
}

TEST_F(BootListener, ADemoBoardIsHeardUnderItsOwnName) {
    sim_.create("SIM-DEMO", "esp32s3");
    const testing::ArduinoBuild build(tree_, "build", 3, "esp32s3");
    EngineOptions options;
    options.chip = "esp32s3";
    // There is no "--after no-reset" here, unlike in the first listener test: this write itself
    // has to restart the board so that there is a boot to hear.
    ToolRun write{Tool::Esptool,
                  {"--chip", "esp32s3", "-p", "SIM-DEMO", "write-flash", "0x0",
                   build.set.bootloader, "0x8000", build.set.partition, "0x10000",
                   build.set.app}};
    {
        // The inner block bounds the terminal's life: while served exists the name leads to its
        // path, and after the closing brace the name must stand for itself again.
        const BootPort served(sim_, BootPort::Existing{});
        EXPECT_EQ(serial_device("SIM-DEMO"), served.port());
        // A port given as a path is never looked up.
        EXPECT_EQ(serial_device("/dev/ttyUSB0"), "/dev/ttyUSB0");
        ASSERT_TRUE(run_tool(write, options).success);  // restarts the board
        // The request carries the name and not the path, so the listener has to find the terminal
        // by itself.
        const BootCapture capture = listen_for_boot(request_for("SIM-DEMO"), nullptr);
        ASSERT_TRUE(capture.opened) << capture.problem;
        EXPECT_EQ(judge_boot_log(capture.bytes).verdict, BootVerdict::Boots)
            << capture.bytes.toStdString();
    }
    // Its terminal gone, the name is the board's port again.
    EXPECT_EQ(serial_device("SIM-DEMO"), "SIM-DEMO");
}

// The demo's window stays open while boards are added: a board created after
// the boot logs began to be served is heard as well as one there before.
TEST_F(BootListener, ADemoBoardCreatedWhileServingIsHeardToo) {
    sim_.create("SIM-DEMO", "esp32s3");
    const testing::ArduinoBuild build(tree_, "build", 3, "esp32s3");
    EngineOptions options;
    options.chip = "esp32s3";
    const BootPort served(sim_, BootPort::Following{});
    sim_.create("SIM-LATE", "esp32s3");
    QElapsedTimer clock;
    clock.start();
    while (serial_device("SIM-LATE") == "SIM-LATE" && clock.elapsed() < 10000) {
        QThread::msleep(50);
    }
    for (const QString port : {"SIM-DEMO", "SIM-LATE"}) {
        SCOPED_TRACE(port.toStdString());
        ASSERT_NE(serial_device(port), port) << "no boot log is served for it";
        ToolRun write{Tool::Esptool,
                      {"--chip", "esp32s3", "-p", port, "write-flash", "0x0", build.set.bootloader,
                       "0x8000", build.set.partition, "0x10000", build.set.app}};
        ASSERT_TRUE(run_tool(write, options).success);
        const BootCapture capture = listen_for_boot(request_for(port), nullptr);
        ASSERT_TRUE(capture.opened) << capture.problem;
        EXPECT_EQ(judge_boot_log(capture.bytes).verdict, BootVerdict::Boots)
            << capture.bytes.toStdString();
    }
}

TEST_F(BootListener, APortThatNeverComesBackIsReportedAfterTheWait) {
    // A path inside the test's own folder, where nothing was created, so the open cannot succeed
    // at any time during the wait.
    BootListenRequest request = request_for(tree_.path("no-such-tty"));
    request.reappear_ms = 600;
    QElapsedTimer clock;
    clock.start();
    const BootCapture capture = listen_for_boot(request, nullptr);
    EXPECT_FALSE(capture.opened);
    EXPECT_FALSE(capture.problem.isEmpty());
    // The bound lies 100 ms below the 600 ms asked for, as room for timer rounding. A listener
    // that gave up at the first failed open would return far sooner.
    EXPECT_GE(clock.elapsed(), 500);  // it waited for a native-USB port to return
}

}  // namespace
}  // namespace skarvel
