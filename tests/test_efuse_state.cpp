// Reading a board's eFuse state: the parsers of the tools' answers with good
// and broken answers side by side, what each state means, and reading real
// (simulated) boards of each kind of chip, never a key block's value.

#include <gtest/gtest.h>

#include "core/board/efuse_state.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

const QString kPort = QStringLiteral("SIM-STATE");

const char* const kSecurityInfoS3 =
    "Connected to ESP32-S3 on /dev/ttyUSB0:\n"
    "MAC:                48:27:e2:12:34:56\n"
    "Security Information:\n"
    "=====================\n"
    "Flags: 0x00000000 (0b0)\n"
    "Key Purposes: (4, 0, 0, 0, 0, 0, 0)\n"
    "  BLOCK_KEY0 - XTS_AES_128_KEY\n"
    "  BLOCK_KEY1 - USER/EMPTY\n"
    "Chip ID: 9\n"
    "Flash Encryption: Enabled\n"
    "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x1\n";

TEST(EfuseStateParsers, SecurityInfoGoodAndBrokenAnswers) {
    const struct {
        const char* name;
        QString chip;
        QString text;
        QString problem;  // empty: parsed
        bool purpose;
        quint32 count;
        QString mac;
    } cases[] = {
        {"S3 with a key", "esp32s3", kSecurityInfoS3, "", true, 1, "48:27:e2:12:34:56"},
        {"C2 lists no purposes", "esp32c2",
         "Flash Encryption: Disabled\nSPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x0\n", "", false,
         0, ""},
        {"C6: the base MAC, not the EUI-64", "esp32c6",
         "MAC:                02:11:22:ff:fe:33:44:55\nBASE MAC:           02:11:22:33:44:55\n"
         "  BLOCK_KEY0 - USER/EMPTY\nFlash Encryption: Disabled\n"
         "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x0\n",
         "", false, 0, "02:11:22:33:44:55"},
        {"no state line", "esp32s3", "Chip ID: 9\n", "no \"Flash Encryption:\" line", false, 0,
         ""},
        {"both state lines", "esp32s3",
         "Flash Encryption: Enabled\nFlash Encryption: Disabled\n", "no \"Flash Encryption:\" line",
         false, 0, ""},
        {"no count", "esp32s3", "  BLOCK_KEY0 - XTS_AES_128_KEY\nFlash Encryption: Enabled\n",
         "no readable crypt count", false, 0, ""},
        {"a count wider than the eFuse", "esp32s3",
         "Flash Encryption: Enabled\nSPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x1f\n",
         "no readable crypt count", false, 0, ""},
        {"a count that contradicts the state", "esp32s3",
         "  BLOCK_KEY0 - XTS_AES_128_KEY\nFlash Encryption: Enabled\n"
         "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x3\n",
         "a crypt count that contradicts its \"Flash Encryption:\" line", false, 0, ""},
        {"no purpose line on a chip that has them", "esp32c3",
         "Flash Encryption: Disabled\nSPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x0\n",
         "no purpose line for BLOCK_KEY0", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EfuseState state;
        EXPECT_EQ(parse_security_info(c.text, c.chip, &state), c.problem);
        if (c.problem.isEmpty()) {
            EXPECT_EQ(state.key_purpose, c.purpose);
            EXPECT_EQ(state.crypt_count, c.count);
            EXPECT_EQ(state.mac, c.mac);
        }
    }
}

TEST(EfuseStateParsers, SummaryJsonGoodAndBrokenAnswers) {
    const QByteArray s3 = R"json({
        "MAC": {"value": "48:27:e2:12:34:56 (OK)"},
        "SPI_BOOT_CRYPT_CNT": {"value": "Disable", "raw_value": "0x0", "writeable": true},
        "RD_DIS": {"raw_value": "0x1", "value": 1},
        "DIS_DOWNLOAD_MODE": {"value": false, "raw_value": "0x0"},
        "DIS_PAD_JTAG": {"value": true},
        "DIS_DOWNLOAD_MANUAL_ENCRYPT": {"value": false},
        "ENABLE_SECURITY_DOWNLOAD": {"value": false}})json";
    const QByteArray esp32 = R"json({
        "MAC": {"value": "24:0a:c4:00:00:01 (OK)"},
        "FLASH_CRYPT_CNT": {"value": 3, "raw_value": "0x3", "writeable": true},
        "FLASH_CRYPT_CONFIG": {"value": 15},
        "RD_DIS": {"value": 1}, "UART_DOWNLOAD_DIS": {"value": false},
        "JTAG_DISABLE": {"value": false}, "DISABLE_DL_ENCRYPT": {"value": false}})json";
    const QByteArray c2 = R"json({
        "MAC": {"value": "02:00:00:00:00:01 (OK)"},
        "SPI_BOOT_CRYPT_CNT": {"value": "Enable", "raw_value": "0x1", "writeable": false},
        "XTS_KEY_LENGTH_256": {"value": "256 bits key",
        "raw_value": "0x1"}, "RD_DIS": {"raw_value": "0b01"}, "DIS_DOWNLOAD_MODE": {"value": false},
        "DIS_PAD_JTAG": {"value": false}, "DIS_DOWNLOAD_MANUAL_ENCRYPT": {"value": false},
        "ENABLE_SECURITY_DOWNLOAD": {"value": false}})json";
    const struct {
        const char* name;
        QString chip;
        QByteArray json;
        QString preset_mac;  // what get-security-info said, if anything
        QString problem;
        bool key_protected;
        quint32 preset_count = 0;  // the counter get-security-info read
    } cases[] = {
        {"S3: protected key, JTAG disabled", "esp32s3", s3, {}, "", true},
        {"classic ESP32: counter and configuration", "esp32", esp32, {}, "", true},
        {"C2: only half of the key block protected", "esp32c2", c2, {}, "", false, 1},
        {"a counter get-security-info read otherwise", "esp32c2", c2, {},
         "has the crypt count 0x1, but get-security-info read 0x0", false, 0},
        {"not JSON", "esp32s3", "summary text", {}, "is not readable JSON", false},
        {"an empty file", "esp32s3", "", {}, "wrote no file", false},
        {"a name missing", "esp32s3", R"({"MAC": {"value": "x"}})", {},
         "has no readable value for SPI_BOOT_CRYPT_CNT", false},
        {"a value that is no number", "esp32s3",
         QByteArray(s3).replace("\"0x1\", \"value\": 1", "\"many\", \"value\": \"many\""), {},
         "has no readable value for RD_DIS", false},
        {"classic values wider than their eFuses", "esp32",
         QByteArray(esp32).replace("\"value\": 15", "\"value\": 99"), {},
         "has values too large for their eFuses", false},
        {"another board than get-security-info read", "esp32s3", s3, "48:27:e2:00:00:00",
         "names another board", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EfuseState state;
        state.mac = c.preset_mac;
        state.crypt_count = c.preset_count;
        const QString problem = parse_state_json(c.json, c.chip, &state);
        EXPECT_TRUE(c.problem.isEmpty() ? problem.isEmpty() : problem.startsWith(c.problem))
            << problem.toStdString();
        if (c.problem.isEmpty()) {
            EXPECT_EQ(state.key_protected, c.key_protected);
        }
    }
    EfuseState classic;
    ASSERT_EQ(parse_state_json(esp32, "esp32", &classic), "");
    EXPECT_EQ(classic.crypt_count, 3u);
    EXPECT_EQ(classic.crypt_count_width, 7);
    EXPECT_EQ(classic.flash_crypt_config, 15);
    EXPECT_EQ(classic.mac, "24:0a:c4:00:00:01");
    EXPECT_EQ(classic.phase(), BoardPhase::Disabled);
    EfuseState s3_state;
    ASSERT_EQ(parse_state_json(s3, "esp32s3", &s3_state), "");
    EXPECT_TRUE(s3_state.jtag_disabled);
    EXPECT_FALSE(s3_state.counter_write_protected);
    EfuseState c2_state;
    c2_state.crypt_count = 1;
    ASSERT_EQ(parse_state_json(c2, "esp32c2", &c2_state), "");
    EXPECT_TRUE(c2_state.counter_write_protected);
    EXPECT_EQ(c2_state.plaintext_flashes_left(), 0);
}

TEST(EfuseStateMeaning, PhasesAndReflashesLeft) {
    const auto make = [](bool prot, bool purpose, quint32 count, int width = 3,
                         std::optional<int> config = std::nullopt) {
        EfuseState s;
        s.key_protected = prot;
        s.key_purpose = purpose;
        s.needs_purpose = width == 3;
        s.crypt_count = count;
        s.crypt_count_width = width;
        s.flash_crypt_config = config;
        return s;
    };
    const struct {
        const char* name;
        EfuseState state;
        BoardPhase phase;
        int left;
    } cases[] = {
        {"fresh", make(false, false, 0), BoardPhase::Fresh, 1},
        {"half-burned", make(true, true, 0), BoardPhase::HalfBurned, 1},
        {"encrypted, one bit", make(true, true, 1), BoardPhase::Encrypted, 1},
        {"disabled, two bits", make(true, true, 3), BoardPhase::Disabled, 0},
        {"encrypted, three bits", make(true, true, 7), BoardPhase::Encrypted, 0},
        {"protected, no purpose", make(true, false, 0), BoardPhase::PartialKey, 1},
        {"purpose, not protected", make(false, true, 0), BoardPhase::PartialKey, 1},
        {"on without a key", make(false, false, 1), BoardPhase::Inconsistent, 1},
        {"classic half-burned, config 0", make(true, false, 0, 7, 0), BoardPhase::HalfBurned, 3},
        {"classic half-burned, config 0xF", make(true, false, 0, 7, 15), BoardPhase::HalfBurned,
         3},
        {"classic, odd config", make(true, false, 0, 7, 3), BoardPhase::Inconsistent, 3},
        {"classic, one bit", make(true, false, 1, 7, 15), BoardPhase::Encrypted, 3},
        {"classic, three bits", make(true, false, 7, 7, 15), BoardPhase::Encrypted, 2},
        {"classic, five bits", make(true, false, 0x1F, 7, 15), BoardPhase::Encrypted, 1},
        {"classic, seven bits", make(true, false, 0x7F, 7, 15), BoardPhase::Encrypted, 0},
    };
    EXPECT_EQ(reflashes_left_text(0), "no plaintext reflash left");
    EXPECT_EQ(reflashes_left_text(1), "1 plaintext reflash left");
    EXPECT_EQ(reflashes_left_text(3), "3 plaintext reflashes left");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(c.state.phase()), int(c.phase));
        EXPECT_EQ(c.state.plaintext_flashes_left(), c.left);
    }
}

class EfuseStateRead : public BoardTest {};

SKARVEL_DEVELOPMENT_FORM(EfuseStateRead);

TEST_P(EfuseStateRead, EveryChipIsReadFromItsOwnSourcesWithoutTheKeyBlock) {
    const QString key = tree_.write("key.bin", testing::test_key(1));
    for (const char* chip :
         {"esp32", "esp32s2", "esp32s3", "esp32c2", "esp32c3", "esp32c6", "esp32h2", "esp32p4"}) {
        SCOPED_TRACE(chip);
        sim_.replace(kPort, chip, "02:11:22:33:44:55");
        StateRead read = read_efuse_state(kPort, options(chip));
        ASSERT_TRUE(read.state) << read.failure.toStdString();
        EXPECT_EQ(int(read.state->phase()), int(BoardPhase::Fresh));
        EXPECT_EQ(read.state->mac, "02:11:22:33:44:55");

        sim_.burn_state(kPort, "half-burned", key);
        read = read_efuse_state(kPort, options(chip));
        ASSERT_TRUE(read.state) << read.failure.toStdString();
        EXPECT_EQ(int(read.state->phase()), int(BoardPhase::HalfBurned));

        // get-security-info where the chip has it, the named summary always;
        // never a key block by name.
        const auto history = sim_.history(kPort);
        const QStringList last = history.last();
        EXPECT_EQ(last.first(), "espefuse");
        EXPECT_TRUE(last.contains("--format") && last.contains("json")) << last.join(' ').toStdString();
        for (const QString& arg : last) {
            EXPECT_FALSE(arg.startsWith("BLOCK")) << last.join(' ').toStdString();
        }
        const bool security_info = history[history.size() - 2].contains("get-security-info");
        EXPECT_EQ(security_info, QString(chip) != "esp32");
    }
}

TEST_P(EfuseStateRead, TheReflashesLeftFollowTheCountersBits) {
    const QString key = tree_.write("key.bin", testing::test_key(1));
    const struct {
        const char* chip;
        int counter;
        bool write_protected;
        const char* line;
    } cases[] = {
        {"esp32", 0b1, false, "Flash encryption: on (3 plaintext reflashes left"},
        {"esp32", 0b111, false, "Flash encryption: on (2 plaintext reflashes left"},
        {"esp32", 0b1, true, "Flash encryption: on (no plaintext reflash left"},
        {"esp32c3", 0b1, false, "Flash encryption: on (1 plaintext reflash left"},
        {"esp32c3", 0b111, false, "Flash encryption: on (no plaintext reflash left"},
        {"esp32s3", 0b11, false,
         "Flash encryption: off, switched off on purpose (no plaintext reflash left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + std::to_string(c.counter));
        sim_.replace(kPort, c.chip);
        sim_.burn_state(kPort, "half-burned", key);
        sim_.set_efuse(kPort, QString(c.chip) == "esp32" ? "FLASH_CRYPT_CNT" : "SPI_BOOT_CRYPT_CNT",
                       c.counter, c.write_protected);
        const StateRead read = read_efuse_state(kPort, options(c.chip));
        ASSERT_TRUE(read.state) << read.failure.toStdString();
        EXPECT_TRUE(read.state->describe().join('\n').contains(c.line))
            << read.state->describe().join('\n').toStdString();
    }
}

TEST_P(EfuseStateRead, AFailedReadSaysWhatHappened) {
    const struct {
        const char* name;
        const char* chip_asked;
        const char* fault;
        const char* failure;
    } cases[] = {
        {"the wrong chip", "esp32s2", "none",
         "failed with exit status 2: A fatal error occurred: This chip is ESP32-S3, not "
         "ESP32-S2. Wrong chip argument?"},
        {"a board that hangs", "esp32s3", "hang", "printed nothing for"},
    };
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.05");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.replace(kPort, "esp32s3");
        sim_.fault(kPort, c.fault);
        const StateRead read = read_efuse_state(kPort, options(c.chip_asked));
        EXPECT_FALSE(read.state);
        EXPECT_TRUE(read.failure.contains(c.failure)) << read.failure.toStdString();
    }
}

// espefuse reads nothing in Secure Download Mode: what get-security-info
// shows is the state, and it says so.
TEST_P(EfuseStateRead, SecureDownloadModeGivesWhatGetSecurityInfoShows) {
    const struct {
        const char* chip;
        bool encrypted;
        BoardPhase phase;
    } cases[] = {
        {"esp32s3", true, BoardPhase::Encrypted},
        {"esp32c3", false, BoardPhase::Fresh},
        {"esp32c2", true, BoardPhase::Encrypted},  // lists no purposes: its counter tells
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        sim_.replace(kPort, c.chip);
        if (c.encrypted) {
            sim_.burn_state(kPort, "half-burned", tree_.write("key.bin", testing::test_key(1)));
            sim_.set_efuse(kPort, "SPI_BOOT_CRYPT_CNT", 1);
        }
        sim_.set_efuse(kPort, "ENABLE_SECURITY_DOWNLOAD", 1);
        const StateRead read = read_efuse_state(kPort, options(c.chip));
        ASSERT_TRUE(read.state) << read.failure.toStdString();
        EXPECT_TRUE(read.state->secure_download);
        EXPECT_FALSE(read.state->summary_read);
        EXPECT_EQ(read.state->phase(), c.phase);
        const QString said = read.state->describe().join('\n');
        EXPECT_TRUE(said.contains("plaintext reflashes left unknown") || !c.encrypted) << said;
        EXPECT_TRUE(said.contains("Secure Download Mode: the eFuses cannot be read")) << said;
        // Protections never read are never shown as absent.
        EXPECT_TRUE(said.contains("Protections: Secure Download Mode, the others unknown"))
            << said;
    }
}

}  // namespace
}  // namespace skarvel
