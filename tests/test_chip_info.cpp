// Reading chip information: the command line, the memory map per chip, and
// when the chip counts as read.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/firmware/chip_info.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

// The tests on one board share this name; those that need a second or a missing board name it
// themselves.
const QString kPort = QStringLiteral("SIM-INFO");

// Adds nothing to BoardTest; the type gives these tests a suite name of their own.
class ChipInfo : public BoardTest {};

SKARVEL_BOTH_LAUNCH_FORMS(ChipInfo);

TEST_P(ChipInfo, ReadsTheBoardWithoutResetAndPrintsItsMemoryMap) {
    const struct {
        const char* chip;
        // The last lines of the log, compared as exact text. The reserved row ends one byte before
        // the bootloader: 0x1000 - 1 gives 00FFF and 0x2000 - 1 gives 01FFF. The esp32s3 has no
        // such row, because its bootloader starts at 0.
        QStringList map;
    } cases[] = {
        {"esp32s3",
         {"", "Flash Memory Map (ESP32-S3):", "  0X0   Bootloader", "  0x08000   Partition Table",
          "  0x0E000   OTA data (boot_app0)", "  0x10000   Application"}},
        {"esp32s2",
         {"", "Flash Memory Map (ESP32-S2):", "  0x00000 - 00FFF   Boot ROM / reserved",
          "  0X1000   Bootloader", "  0x08000   Partition Table",
          "  0x0E000   OTA data (boot_app0)", "  0x10000   Application"}},
        {"esp32p4",
         {"", "Flash Memory Map (ESP32-P4):", "  0x00000 - 01FFF   Boot ROM / reserved",
          "  0X2000   Bootloader", "  0x08000   Partition Table",
          "  0x0E000   OTA data (boot_app0)", "  0x10000   Application"}},
        {"esp32",
         {"", "Flash Memory Map (ESP32 (classic)):", "  0x00000 - 00FFF   Boot ROM / reserved",
          "  0X1000   Bootloader", "  0x08000   Partition Table",
          "  0x0E000   OTA data (boot_app0)", "  0x10000   Application"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        sim_.control({"create", "--port", kPort, "--chip", c.chip, "--replace"});
        // Cleared for each chip, because the checks below look at the first and the last lines of
        // the log.
        log_.lines.clear();
        // read_chip_info returns the problem as text, so an empty string means that the chip was
        // read.
        EXPECT_EQ(read_chip_info(kPort, options(c.chip)), "");
        // The whole command is compared: with "--after no-reset" the board is not restarted by
        // being read.
        EXPECT_EQ(sim_.history(kPort).last(), (QStringList{"esptool", "--chip", c.chip, "-p", kPort,
                                                           "--after", "no-reset", "chip-id"}));
        EXPECT_EQ(log_.lines.first(), "Reading chip information...");
        EXPECT_TRUE(log_.lines.join('\n').contains("Chip type:"));
        // Takes as many lines from the end as the map has. The esp32s3 map has 6, so from a log of
        // 20 lines this takes those from index 14 on. Any output after the map would shift it and
        // fail.
        EXPECT_EQ(log_.lines.mid(log_.lines.size() - c.map.size()), c.map);
    }
}

TEST_P(ChipInfo, AChipIdWithoutAProfileKeepsItsNameOnTheCommandLine) {
    sim_.create(kPort, "esp32s2");
    // The board is an esp32s2, so the run has to fail; what matters is which name was passed on.
    EXPECT_NE(read_chip_info(kPort, options("ESP8266")), "");
    // Entries 1 and 2, after the tool's name. The id was given as "ESP8266" and arrives in lower
    // case.
    EXPECT_EQ(sim_.history(kPort).last().mid(1, 2), (QStringList{"--chip", "esp8266"}));
}

TEST_P(ChipInfo, OnlyAToolThatSucceededHasReadTheChip) {
    sim_.create(kPort, "esp32s3");
    // A chip that printed its type and then failed (another chip than the one
    // selected, a lost connection) was not read, and no memory map is shown.
    const struct {
        const char* name;
        QString out;
        QString err;
        int status;
        // Says whether the chip counts as read. It decides two things below: that no problem is
        // returned and that the map is printed.
        bool read;
    } cases[] = {
        {"status 0", "Chip type:          ESP32-S3\n", "", 0, true},
        {"failed after the chip type was printed", "Chip type:          ESP32-S3\n", "", 1,
         false},
        {"failed after it connected", "Connected to ESP32-S3 on X:\n", "boom\n", 2, false},
        {"failed, blank output", "   \n\n", "", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts the tool's next output, error text and exit status, which allows endings that a
        // working simulated chip does not produce.
        sim_.script(kPort,
                    QJsonArray{QJsonObject{{"stdout", c.out}}, QJsonObject{{"stderr", c.err}},
                               QJsonObject{{"exit", c.status}}});
        // Without this the map printed by the first case would still be found in the later ones.
        log_.lines.clear();
        const QString problem = read_chip_info(kPort, options("esp32s3"));
        EXPECT_EQ(problem.isEmpty(), c.read) << problem.toStdString();
        EXPECT_EQ(log_.find("Flash Memory Map") >= 0, c.read);
    }
    // A run whose output was too long to keep whole cannot be read, even
    // though the tool ended with status 0.
    sim_.control({"fault", kPort, "flood", "--lines", "100000"});
    log_.lines.clear();
    const QString problem = read_chip_info(kPort, options("esp32s3"));
    EXPECT_TRUE(problem.contains("printed more output than is kept")) << problem.toStdString();
    EXPECT_LT(log_.find("Flash Memory Map"), 0);
}

TEST_P(ChipInfo, AnotherChipThanTheSelectedOneIsAFailureWithoutAMap) {
    sim_.create(kPort, "esp32");
    // The cause and the next step, not only that it failed.
    EXPECT_EQ(read_chip_info(kPort, options("esp32s2")),
              "This chip is ESP32, not ESP32-S2: choose ESP32 as the Target Chip and read it "
              "again.");
    // The cause has to be in the log too, and not only in the returned text.
    EXPECT_GE(log_.find("This chip is ESP32, not ESP32-S2"), 0) << log_.dump();
    EXPECT_EQ(log_.find("Flash Memory Map"), -1);
}

TEST_P(ChipInfo, DetectNamesTheChipOnThePortWhicheverIsSelected) {
    const struct {
        const char* chip;
        const char* name;
    } cases[] = {{"esp32", "ESP32"}, {"esp32c2", "ESP32-C2"}, {"esp32c6", "ESP32-C6"},
                 {"esp32p4", "ESP32-P4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        // The address is set by the test so that it can be expected word for word in the message.
        sim_.replace(kPort, c.chip, "48:27:e2:00:00:21");
        OperationParams params;
        params.port = kPort;
        params.chip = "esp32s3";  // whatever the selector says
        const OperationResult result = run("detect_chip", params);
        ASSERT_TRUE(result.success) << result.message.toStdString() << log_.dump();
        // chip_found holds the id as the chip selector uses it, such as "esp32c2", while the
        // message carries the display name "ESP32-C2".
        EXPECT_EQ(result.chip_found, c.chip);
        // The 6-byte base MAC, also on the chips whose MAC line has eight.
        EXPECT_EQ(result.message, QStringLiteral("The board on %1 is an %2 (MAC 48:27:e2:00:00:21)")
                                      .arg(kPort, c.name));
        // One tool command is enough to find the chip; a second connection to the board would fail
        // here.
        EXPECT_EQ(sim_.history(kPort).size(), 1);
    }
}

TEST_P(ChipInfo, ABoardThatCannotBeAskedIsNotGivenAChip) {
    OperationParams params;
    params.port = "SIM-NOWHERE";
    const OperationResult missing = run("detect_chip", params);
    EXPECT_FALSE(missing.success);
    // The field stays empty on failure, so a caller can tell "not found out" from a chip by this
    // field alone.
    EXPECT_TRUE(missing.chip_found.isEmpty());
    EXPECT_TRUE(missing.message.startsWith("The chip on SIM-NOWHERE could not be found out: "
                                           "esptool failed"))
        << missing.message.toStdString();

    // A tool that succeeds without naming the chip found nothing out.
    sim_.create(kPort, "esp32s3");
    // The same output with status 0 is enough for read_chip_info above. Detection needs more,
    // namely the chip that esptool says it connected to.
    sim_.script(kPort, QJsonArray{QJsonObject{{"stdout", "Chip type:          ESP32-S3\n"}},
                                  QJsonObject{{"exit", 0}}});
    params.port = kPort;
    const OperationResult silent = run("detect_chip", params);
    EXPECT_FALSE(silent.success);
    EXPECT_EQ(silent.message, "The chip on " + kPort +
                                  " could not be found out: esptool did not name the chip it "
                                  "connected to.");
}

TEST_P(ChipInfo, ARunRefusedForAnotherChipNamesTheChipFound) {
    sim_.create(kPort, "esp32");
    const QString key = tree_.write("key.bin", testing::test_key(3));
    OperationParams params;
    params.port = kPort;
    params.chip = "esp32s2";
    // A valid key file, so that the wrong chip is the only reason left for refusing the run.
    params.key_file = key;
    const OperationResult burn = run("burn_key", params);
    EXPECT_FALSE(burn.success);
    // The chip found on the port and not the one selected, so the caller can offer the right
    // choice.
    EXPECT_EQ(burn.chip_found, "esp32");
    EXPECT_TRUE(burn.message.contains("This chip is ESP32, not ESP32-S2"))
        << burn.message.toStdString();
    EXPECT_TRUE(burn.message.endsWith("Select ESP32 as the chip and run it again."))
        << burn.message.toStdString();
    // The refusal has to come before the first burn, since the eFuses to burn differ from chip to
    // chip.
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());

    // A failure that has nothing to do with the chip names none.
    sim_.create("SIM-RIGHT", "esp32s2");
    // The parameters are used again: the selected esp32s2 now matches the board, which leaves the
    // missing key file as the only problem.
    params.port = "SIM-RIGHT";
    params.key_file = tree_.path("missing.bin");
    const OperationResult other = run("burn_key", params);
    EXPECT_FALSE(other.success);
    EXPECT_TRUE(other.chip_found.isEmpty());
    // Advice to select another chip would mislead here, because the selection is right.
    EXPECT_FALSE(other.message.contains("Select")) << other.message.toStdString();
}

}  // namespace
}  // namespace skarvel
