// The eFuse state as each espefuse 5 writes it: 5.3 and later give every
// eFuse's raw_value, 5.0 to 5.2 only its value, which for some eFuses is a
// word ("Enable", "256 bits key"). Every name Skarvel reads is the chip's
// own, as the measured facts list them, and the same board reads, and is
// burned, alike from both.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/chip_profiles.h"
#include "core/board/efuse_state.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"

namespace skarvel {
namespace {

// One eFuse's entry as espefuse writes it: `raw` only from 5.3 on.
QJsonObject entry(const QString& name, const QJsonValue& value, const QString& raw,
                  bool with_raw, bool writeable = true) {
    QJsonObject object{{"name", name},        {"value", value},      {"readable", true},
                       {"writeable", writeable}, {"category", "security"}, {"block", 0}};
    if (with_raw) {
        object.insert("raw_value", raw);
    }
    return object;
}

// The S3 or C3 of a board with its key and encryption on, in either version.
QByteArray xts_json(bool with_raw, const QJsonValue& count, const QString& count_raw,
                    const QString& jtag = QStringLiteral("DIS_PAD_JTAG")) {
    QJsonObject o;
    o.insert("MAC", entry("MAC", "48:27:e2:12:34:56 (OK)", "0x4827e2123456", with_raw));
    o.insert("SPI_BOOT_CRYPT_CNT", entry("SPI_BOOT_CRYPT_CNT", count, count_raw, with_raw));
    o.insert("RD_DIS", entry("RD_DIS", 1, "0x1", with_raw));
    o.insert("DIS_DOWNLOAD_MODE", entry("DIS_DOWNLOAD_MODE", false, "0x0", with_raw));
    if (!jtag.isEmpty()) {
        o.insert(jtag, entry(jtag, true, "0x1", with_raw));
    }
    o.insert("DIS_DOWNLOAD_MANUAL_ENCRYPT",
             entry("DIS_DOWNLOAD_MANUAL_ENCRYPT", false, "0x0", with_raw));
    o.insert("ENABLE_SECURITY_DOWNLOAD", entry("ENABLE_SECURITY_DOWNLOAD", false, "0x0", with_raw));
    return QJsonDocument(o).toJson();
}

QByteArray c2_json(bool with_raw, const QJsonValue& length) {
    QJsonObject o = QJsonDocument::fromJson(xts_json(with_raw, "Enable", "0x1")).object();
    o.insert("RD_DIS", entry("RD_DIS", 3, "0x3", with_raw));
    o.insert("XTS_KEY_LENGTH_256", entry("XTS_KEY_LENGTH_256", length, "0x1", with_raw));
    return QJsonDocument(o).toJson();
}

QByteArray classic_json(bool with_raw) {
    QJsonObject o;
    o.insert("MAC", entry("MAC", "24:0a:c4:00:00:01 (OK)", "0x240ac4000001", with_raw));
    o.insert("FLASH_CRYPT_CNT", entry("FLASH_CRYPT_CNT", 1, "0x1", with_raw));
    o.insert("FLASH_CRYPT_CONFIG", entry("FLASH_CRYPT_CONFIG", 15, "0xf", with_raw));
    for (const char* name : {"UART_DOWNLOAD_DIS", "JTAG_DISABLE", "DISABLE_DL_ENCRYPT"}) {
        o.insert(name, entry(name, false, "0x0", with_raw));
    }
    o.insert("RD_DIS", entry("RD_DIS", 1, "0x1", with_raw));
    return QJsonDocument(o).toJson();
}

TEST(EfuseVersions, EachVersionsSummaryReadsAsTheSameBoard) {
    const struct {
        const char* name;
        QString chip;
        QByteArray json;
        quint32 security_info_count;  // what get-security-info read
        QString problem;              // empty: read
    } cases[] = {
        {"S3, 5.3: raw values", "esp32s3", xts_json(true, "Enable", "0x1"), 1, ""},
        {"S3, 5.1: the counter as a word", "esp32s3", xts_json(false, "Enable", "0x1"), 1, ""},
        {"S3, 5.1: a word that contradicts the count", "esp32s3", xts_json(false, "Enable", ""), 0,
         "says SPI_BOOT_CRYPT_CNT is Enable, but get-security-info read the count 0x0: the state "
         "is not known"},
        {"S3, 5.1: a count its table has no word for stays a number", "esp32s3",
         xts_json(false, 2, ""), 2, ""},
        {"S3, 5.1: that number disagreeing", "esp32s3", xts_json(false, 2, ""), 1,
         "has the crypt count 0x2, but get-security-info read 0x1"},
        {"S3, 5.1: a word no table has", "esp32s3", xts_json(false, "Maybe", ""), 1,
         "has no readable value for SPI_BOOT_CRYPT_CNT (\"Maybe\")"},
        {"S3: the JTAG eFuse asked by its alias, so left out", "esp32s3",
         xts_json(true, "Enable", "0x1", QString()), 1,
         "has no readable value for DIS_PAD_JTAG"},
        {"S2: HARD_DIS_JTAG is its own name", "esp32s2",
         xts_json(false, "Enable", "", "HARD_DIS_JTAG"), 1, ""},
        {"C2, 5.3", "esp32c2", c2_json(true, "256 bits key"), 1, ""},
        {"C2, 5.1: the key length as a word", "esp32c2", c2_json(false, "256 bits key"), 1, ""},
        {"C2, 5.1: an unknown length", "esp32c2", c2_json(false, "512 bits key"), 1,
         "has no readable value for XTS_KEY_LENGTH_256 (\"512 bits key\")"},
        {"ESP32, 5.1: a number in every version", "esp32", classic_json(false), 0, ""},
        {"ESP32, 5.3", "esp32", classic_json(true), 0, ""},
    };
    QMap<QString, EfuseState> first;  // the first good reading of each chip
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // As get-security-info left it: the counter, and the key's purpose
        // on the chips that list purposes.
        EfuseState state;
        state.chip = c.chip;
        state.crypt_count = c.security_info_count;
        state.key_purpose = c.chip != "esp32c2" && c.chip != "esp32";
        const QString problem = parse_state_json(c.json, c.chip, &state);
        EXPECT_EQ(problem, c.problem);
        if (!c.problem.isEmpty() || state.crypt_count != 1) {
            continue;
        }
        EXPECT_TRUE(state.key_complete()) << state.describe().join('\n').toStdString();
        EXPECT_EQ(state.phase(), BoardPhase::Encrypted);
        if (first.contains(c.chip)) {
            EXPECT_EQ(state, first[c.chip]);
        } else {
            first.insert(c.chip, state);
        }
    }
    // A 5.1 C2 whose key length is still 128 bits has no key purpose.
    EfuseState c2;
    c2.crypt_count = 1;
    ASSERT_EQ(parse_state_json(c2_json(false, "128 bits key"), "esp32c2", &c2), "");
    EXPECT_FALSE(c2.key_purpose);
    // An entry that does not say whether the counter can take more bits.
    QJsonObject silent = QJsonDocument::fromJson(xts_json(true, "Enable", "0x1")).object();
    QJsonObject counter = silent.value("SPI_BOOT_CRYPT_CNT").toObject();
    counter.remove("writeable");
    silent.insert("SPI_BOOT_CRYPT_CNT", counter);
    EfuseState s3;
    s3.crypt_count = 1;
    EXPECT_EQ(parse_state_json(QJsonDocument(silent).toJson(), "esp32s3", &s3),
              "does not say whether SPI_BOOT_CRYPT_CNT can be written");
}

// The chip table holds each chip's own names and aliases as measured, and
// every name Skarvel asks the summary for, or burns, is an own name.
TEST(EfuseVersions, EveryNameSkarvelUsesIsTheChipsOwn) {
    QFile file(testing::fixture("efuse_names/names.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject facts = QJsonDocument::fromJson(file.readAll()).object()["chips"].toObject();
    ASSERT_EQ(facts.size(), CHIP_PROFILES().size());
    for (const ChipProfileEntry& chip : CHIP_PROFILES()) {
        SCOPED_TRACE(chip.id.toStdString());
        const QJsonObject measured = facts[chip.id].toObject();
        QStringList own;
        for (const QJsonValue& name : measured["own"].toArray()) {
            own << name.toString();
        }
        const ChipEfuses& efuses = chip.profile.efuses;
        QStringList table = efuses.own;
        table.sort();
        own.sort();
        EXPECT_EQ(table, own);
        QJsonObject aliases;
        for (const auto& [alias, name] : efuses.aliases) {
            aliases.insert(alias, name);
            EXPECT_FALSE(own.contains(alias)) << alias.toStdString();
        }
        EXPECT_EQ(aliases, measured["aliases"].toObject());
        QStringList used = state_efuse_names(chip.id);
        used << efuses.crypt_cnt << efuses.download_disable << efuses.jtag_disable;
        for (const auto& optional : {efuses.flash_crypt_config, efuses.key_length, efuses.key_purpose}) {
            if (optional) {
                used << *optional;
            }
        }
        for (const QString& name : used) {
            EXPECT_TRUE(own.contains(name)) << name.toStdString() << " is not an own name";
        }
    }
}

// End to end on simulated boards whose summary leaves aliases out, with a
// 5.3 tool set and a 5.1 one: the same board comes out the same.
class EfuseVersionsOnBoards : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Chips, EfuseVersionsOnBoards,
                         ::testing::Values("esp32", "esp32c2", "esp32s3", "esp32c6"));

TEST_P(EfuseVersionsOnBoards, AFullProcessComesOutTheSameFromBothVersions) {
    const QString chip = GetParam();
    const QString port = QStringLiteral("SIM-VERSIONS");
    struct Outcome {
        QList<QStringList> burns;
        QStringList state;
        int reflashes_left = -1;
    };
    QList<Outcome> outcomes;
    testing::TempTree tree;
    const testing::ArduinoBuild build(tree, "build", 1, chip);
    const QString key = tree.write("keys/key.bin", testing::test_key(3));
    for (const char* version : {"5.3.1", "5.1.0"}) {
        SCOPED_TRACE(version);
        const testing::ScopedEnv tools("SKARVEL_SIM_TOOL_VERSION", QString::fromLatin1(version));
        testing::SimBoards sim;  // a board of its own for each version
        sim.create(port, chip, QStringLiteral("02:11:22:33:44:55"));
        OperationParams params = testing::operation_params(port, chip, key, build.set);
        params.key_file = key;
        params.boot_watch = false;
        testing::Log log;
        const OperationResult result = run_operation("full", params, {log.sink(), nullptr});
        ASSERT_TRUE(result.success) << result.message.toStdString() << "\n" << log.dump();
        EXPECT_TRUE(sim.boots(port).first) << sim.boots(port).second.toStdString();
        EngineOptions options;
        options.chip = chip;
        const StateRead read = read_efuse_state(port, options);
        ASSERT_TRUE(read.state) << read.failure.toStdString();
        outcomes << Outcome{sim.burns(port), read.state->describe(),
                            read.state->plaintext_flashes_left()};
    }
    ASSERT_EQ(outcomes.size(), 2);
    EXPECT_EQ(outcomes[0].burns, outcomes[1].burns);
    EXPECT_EQ(outcomes[0].state, outcomes[1].state);
    EXPECT_EQ(outcomes[0].reflashes_left, outcomes[1].reflashes_left);
}

}  // namespace
}  // namespace skarvel
