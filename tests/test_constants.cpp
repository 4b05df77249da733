// Product constants, chip profiles and their look-up rules, the clock stamp.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTime>

#include "core/chip_profiles.h"
#include "core/clock.h"
#include "core/constants.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

// One expected profile per chip, in plain C types so that the table can be a constant array. The
// profile's two optional fields are flattened here: a missing key purpose is a null pointer and a
// missing crypt config is -1, and the table test maps both back when it compares.
struct ProfileRow {
    const char* id;
    const char* label;
    quint32 bootloader;
    const char* scheme;
    const char* key_block;
    const char* key_purpose;  // nullptr: absent
    const char* crypt_cnt;
    int flash_crypt_config;  // -1: absent
    const char* download_disable;
    const char* jtag_disable;
};

const ProfileRow kProfiles[] = {
    {"esp32", "ESP32 (classic)", 0x1000, "esp32", "flash_encryption", nullptr, "FLASH_CRYPT_CNT",
     15, "UART_DOWNLOAD_DIS", "JTAG_DISABLE"},
    {"esp32s2", "ESP32-S2", 0x1000, "xts", "BLOCK_KEY0", "XTS_AES_128_KEY", "SPI_BOOT_CRYPT_CNT",
     -1, "DIS_DOWNLOAD_MODE", "HARD_DIS_JTAG"},
    {"esp32s3", "ESP32-S3", 0x0, "xts", "BLOCK_KEY0", "XTS_AES_128_KEY", "SPI_BOOT_CRYPT_CNT", -1,
     "DIS_DOWNLOAD_MODE", "DIS_PAD_JTAG"},
    {"esp32c2", "ESP32-C2 (ESP8684)", 0x0, "xts", "BLOCK_KEY0", "XTS_AES_128_KEY",
     "SPI_BOOT_CRYPT_CNT", -1, "DIS_DOWNLOAD_MODE", "DIS_PAD_JTAG"},
    {"esp32c3", "ESP32-C3", 0x0, "xts", "BLOCK_KEY0", "XTS_AES_128_KEY", "SPI_BOOT_CRYPT_CNT", -1,
     "DIS_DOWNLOAD_MODE", "DIS_PAD_JTAG"},
    {"esp32c6", "ESP32-C6", 0x0, "xts", "BLOCK_KEY0", "XTS_AES_128_KEY", "SPI_BOOT_CRYPT_CNT", -1,
     "DIS_DOWNLOAD_MODE", "DIS_PAD_JTAG"},
    {"esp32h2", "ESP32-H2", 0x0, "xts", "BLOCK_KEY0", "XTS_AES_128_KEY", "SPI_BOOT_CRYPT_CNT", -1,
     "DIS_DOWNLOAD_MODE", "DIS_PAD_JTAG"},
    {"esp32p4", "ESP32-P4", 0x2000, "xts", "BLOCK_KEY0", "XTS_AES_128_KEY", "SPI_BOOT_CRYPT_CNT",
     -1, "DIS_DOWNLOAD_MODE", "DIS_PAD_JTAG"},
};

TEST(ChipProfiles, TableHoldsEveryChipInSelectorOrder) {
    const auto& table = CHIP_PROFILES();
    ASSERT_EQ(table.size(), static_cast<qsizetype>(std::size(kProfiles)));
    for (qsizetype i = 0; i < table.size(); ++i) {
        const ProfileRow& want = kProfiles[i];
        const ChipProfile& got = table.at(i).profile;
        SCOPED_TRACE(want.id);
        EXPECT_EQ(table.at(i).id, want.id);
        EXPECT_EQ(got.label, want.label);
        EXPECT_EQ(got.bootloader_addr, want.bootloader);
        EXPECT_EQ(got.scheme, want.scheme);
        EXPECT_EQ(got.key_block, want.key_block);
        EXPECT_EQ(got.key_purpose.has_value(), want.key_purpose != nullptr);
        if (want.key_purpose != nullptr) {
            EXPECT_EQ(*got.key_purpose, want.key_purpose);
        }
        EXPECT_EQ(got.efuses.crypt_cnt, want.crypt_cnt);
        EXPECT_EQ(got.flash_crypt_config.value_or(-1), want.flash_crypt_config);
        EXPECT_EQ(got.efuses.download_disable, want.download_disable);
        EXPECT_EQ(got.efuses.jtag_disable, want.jtag_disable);
    }
}

// The classic ESP32 heeds its download-disable eFuse from revision 3 on; the
// revision is read from esptool's "Chip type:" description.
TEST(ChipProfiles, TheMajorRevisionComesFromTheChipType) {
    const struct {
        const char* description;
        int revision;  // -1: none
    } cases[] = {
        {"ESP32-D0WD-V3 (revision v3.1)", 3}, {"ESP32-D0WDQ6 (revision v1.0)", 1},
        {"ESP32-S3 (QFN56) (revision v0.2)", 0}, {"ESP32-P4 (revision v1.0)", 1},
        {"ESP32-D0WD-V3", -1}, {"", -1}, {"(revision 3.1)", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(major_revision(c.description).value_or(-1), c.revision) << c.description;
    }
    EXPECT_EQ(chip_profile("esp32").download_disable_since, 3);
    EXPECT_FALSE(chip_profile("esp32s3").download_disable_since);
}

// The look-up returns a profile even for an id it does not know, so the label is what shows which
// one came back. A null and an empty QString are both tried because Qt tells them apart, although
// they compare equal.
TEST(ChipProfiles, LookUpNormalisesLetterCaseOnlyAndFallsBackToDefaultChip) {
    const struct {
        QString given;
        const char* expected_label;
    } cases[] = {
        {QStringLiteral("esp32c3"), "ESP32-C3"}, {QStringLiteral("ESP32C3"), "ESP32-C3"},
        {QStringLiteral("Esp32P4"), "ESP32-P4"}, {QString(), "ESP32-S2"},
        {QStringLiteral(""), "ESP32-S2"},        {QStringLiteral("esp8266"), "ESP32-S2"},
        {QStringLiteral(" esp32"), "ESP32-S2"},  // white space is not trimmed
        {QStringLiteral("esp32 "), "ESP32-S2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chip_profile(c.given).label, c.expected_label)
            << '"' << c.given.toStdString() << '"';
    }
    // Leaving the argument out gives the same profile as an unknown id.
    EXPECT_EQ(chip_profile().label, "ESP32-S2");
}

// The addresses are written in decimal here: 4096 is 0x1000 and 8192 is 0x2000. An unknown id gets
// 4096, the address of the default esp32s2, and not 0, so a wrong id cannot be recognised by its
// address.
TEST(ChipProfiles, BootloaderAddressPerChip) {
    const struct {
        const char* chip;
        quint32 address;
    } cases[] = {
        {"esp32", 4096}, {"esp32s2", 4096}, {"esp32s3", 0},    {"esp32c2", 0},    {"esp32c3", 0},
        {"esp32c6", 0},  {"esp32h2", 0},    {"esp32p4", 8192}, {"unknown", 4096}, {"", 4096},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bootloader_addr(QString::fromLatin1(c.chip)), c.address) << c.chip;
    }
}

// Unlike chip_profile(), this does not check the id against the table. ESP8266 gets the ESP32-S2
// profile from the look-up, yet keeps its own name here, in lower case. Only a missing id is
// replaced by the default.
TEST(ChipProfiles, ToolChipIdIsLowerCasedOrTheDefault) {
    EXPECT_EQ(tool_chip_id("ESP32S3"), "esp32s3");
    EXPECT_EQ(tool_chip_id(""), "esp32s2");
    EXPECT_EQ(tool_chip_id(), "esp32s2");
    // An id without a profile still goes to the tool, which refuses it.
    EXPECT_EQ(tool_chip_id("ESP8266"), "esp8266");
}

TEST(ChipProfiles, ChoicesPairIdsWithLabelsInTableOrder) {
    const auto choices = chip_choices();
    // The size is checked with an assertion because first() and last() need a list that is not
    // empty. The number must grow together with kProfiles when a chip is added.
    ASSERT_EQ(choices.size(), 8);
    EXPECT_EQ(choices.first().id, "esp32");
    EXPECT_EQ(choices.first().label, "ESP32 (classic)");
    EXPECT_EQ(choices.last().id, "esp32p4");
    EXPECT_EQ(choices.last().label, "ESP32-P4");
}

TEST(Constants, ProductIdentity) {
    EXPECT_EQ(VERSION, "4.1");
    EXPECT_EQ(APP_NAME, "Skarvel");
    EXPECT_EQ(COMPANY, APP_NAME);
    EXPECT_EQ(TAGLINE, "Flash encryption for ESP32 boards");
    EXPECT_FALSE(PROJECT_URL.isEmpty());
    // The donation link is the project address with a fixed ending, so the two cannot drift apart.
    EXPECT_EQ(DONATE_URL, PROJECT_URL + "/#donate");
    EXPECT_EQ(DEFAULT_CHIP, "esp32s2");
    EXPECT_EQ(DEFAULT_FLASH_BAUD, 115200);
    // These three addresses do not depend on the chip, and the Arduino hint test expects the same
    // values in its text.
    EXPECT_EQ(ADDR_PARTITION, 0x8000u);
    EXPECT_EQ(ADDR_OTADATA, 0xE000u);
    EXPECT_EQ(ADDR_APP, 0x10000u);
}

// Only the label and the bootloader address change with the chip; the other three addresses are
// the same in each case. The last case has no chip id and shows the label and address of the
// default chip, ESP32-S2 at 0x1000.
TEST(Constants, ArduinoHintNamesTheChosenChipsAddresses) {
    const struct {
        const char* chip;
        const char* label;
        const char* bootloader;
    } cases[] = {{"esp32c6", "ESP32-C6", "0x0"},
                 {"esp32", "ESP32 (classic)", "0x1000"},
                 {"esp32p4", "ESP32-P4", "0x2000"},
                 {"", "ESP32-S2", "0x1000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        const QStringList lines = arduino_hint(c.chip).split(QLatin1Char('\n'));
        // The lines are read by index below, so a shorter hint must end the test here. The sixth
        // line has no expected text and is checked for its length only.
        ASSERT_EQ(lines.size(), 6);
        EXPECT_EQ(lines[0], QString::fromUtf8("Arduino firmware \u2014 flash all four binaries "
                                              "(addresses for the %1):")
                                .arg(c.label));
        EXPECT_EQ(lines[1], QString::fromUtf8("  \u2022 Sketch.ino.bootloader.bin at ") +
                                c.bootloader);
        EXPECT_EQ(lines[2], QString::fromUtf8("  \u2022 Sketch.ino.partitions.bin at 0x8000"));
        // Only the beginning is compared, which leaves the rest of this line free to carry further
        // words.
        EXPECT_TRUE(lines[3].startsWith(QString::fromUtf8("  \u2022 boot_app0.bin at 0xe000")));
        EXPECT_EQ(lines[4], QString::fromUtf8("  \u2022 Sketch.ino.bin at 0x10000"));
        // Short enough that a message box does not break a line in two.
        for (const QString& line : lines) {
            // The length is counted in UTF-16 units, so a bullet or a dash counts as one although
            // it takes three bytes in UTF-8. Exactly 90 still passes.
            EXPECT_LE(line.size(), 90) << line.toStdString();
        }
    }
}

// Zero keeps its single digit, and 0xE000 must come out as 0xe000. The Arduino hint prints
// addresses in this same form.
TEST(Constants, HexAddressIsLowerCaseWithoutLeadingZeros) {
    EXPECT_EQ(hex_address(0x0), "0x0");
    EXPECT_EQ(hex_address(0x1000), "0x1000");
    EXPECT_EQ(hex_address(0xE000), "0xe000");
    EXPECT_EQ(hex_address(0x10000), "0x10000");
}

TEST(Clock, StampIsTwentyFourHourWithLeadingZeros) {
    // Each field has one digit here, so a format that drops leading zeros in any of them fails.
    // The 13:07 case further down would read 01:07 on a twelve-hour clock.
    EXPECT_EQ(format_timestamp(QTime(9, 5, 3)), "09:05:03");
    EXPECT_EQ(format_timestamp(QTime(0, 0, 0)), "00:00:00");
    EXPECT_EQ(format_timestamp(QTime(23, 59, 59)), "23:59:59");
    EXPECT_EQ(format_timestamp(QTime(13, 7, 0)), "13:07:00");

    // The current time cannot be compared with a fixed text, so the stamp is parsed back:
    // fromString() gives an invalid time when the text does not have this form.
    const QString now = timestamp();
    EXPECT_TRUE(QTime::fromString(now, QStringLiteral("HH:mm:ss")).isValid()) << now.toStdString();

    // A line gets the stamp; a blank line between sections stays blank.
    EXPECT_TRUE(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] Done$")
                    .match(stamped_line("Done"))
                    .hasMatch());
    // QString treats null and empty as equal, so either kind of blank result passes, but a lone
    // stamp does not.
    EXPECT_EQ(stamped_line(QString()), QString());
}

}  // namespace
}  // namespace skarvel
