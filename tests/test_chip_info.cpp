// Reading chip information: the command line, the memory map per chip, and
// when the chip counts as read.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/chip_info.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

const QString kPort = QStringLiteral("SIM-INFO");

class ChipInfo : public BoardTest {};

SKARVEL_BOTH_LAUNCH_FORMS(ChipInfo);

TEST_P(ChipInfo, ReadsTheBoardWithoutResetAndPrintsItsMemoryMap) {
    const struct {
        const char* chip;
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
        log_.lines.clear();
        EXPECT_EQ(read_chip_info(kPort, options(c.chip)), "");
        EXPECT_EQ(sim_.history(kPort).last(), (QStringList{"esptool", "--chip", c.chip, "-p", kPort,
                                                           "--after", "no-reset", "chip-id"}));
        EXPECT_EQ(log_.lines.first(), "Reading chip information...");
        EXPECT_TRUE(log_.lines.join('\n').contains("Chip type:"));
        EXPECT_EQ(log_.lines.mid(log_.lines.size() - c.map.size()), c.map);
    }
}

TEST_P(ChipInfo, AChipIdWithoutAProfileKeepsItsNameOnTheCommandLine) {
    sim_.create(kPort, "esp32s2");
    EXPECT_NE(read_chip_info(kPort, options("ESP8266")), "");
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
        sim_.script(kPort,
                    QJsonArray{QJsonObject{{"stdout", c.out}}, QJsonObject{{"stderr", c.err}},
                               QJsonObject{{"exit", c.status}}});
        log_.lines.clear();
        const QString problem = read_chip_info(kPort, options("esp32s3"));
        EXPECT_EQ(problem.isEmpty(), c.read) << problem.toStdString();
        EXPECT_EQ(log_.find("Flash Memory Map") >= 0, c.read);
    }
}

TEST_P(ChipInfo, AnotherChipThanTheSelectedOneIsAFailureWithoutAMap) {
    sim_.create(kPort, "esp32");
    // The cause and the next step, not only that it failed.
    EXPECT_EQ(read_chip_info(kPort, options("esp32s2")),
              "This chip is ESP32, not ESP32-S2: choose ESP32 as the Target Chip and read it "
              "again.");
    EXPECT_GE(log_.find("This chip is ESP32, not ESP32-S2"), 0) << log_.dump();
    EXPECT_EQ(log_.find("Flash Memory Map"), -1);
}

}  // namespace
}  // namespace skarvel
