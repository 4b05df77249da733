// What esptool prints, as version 4 and version 5 each print it
// (tests/fixtures/tool_output/<version>/), read as the same board: the
// chip, its description, its MAC, and its security information.

#include <gtest/gtest.h>

#include <QFile>

#include "core/board/efuse_state.h"
#include "core/firmware/chip_info.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"

namespace skarvel {
namespace {

const char* const VERSIONS[] = {"4.7.0", "5.3.1"};

QString output(const char* version, const char* name) {
    QFile file(testing::fixture(QStringLiteral("tool_output/%1/%2.txt").arg(version, name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    return QString::fromUtf8(file.readAll());
}

TEST(ToolOutputVersions, WhichChipIsOnThePortReadsTheSameFromEither) {
    const struct {
        const char* fixture;
        const char* id;
        const char* description;
        const char* mac;
    } cases[] = {
        // A classic ESP32 names its package; its chip is still "ESP32".
        {"detect_esp32", "esp32", "ESP32-D0WD-V3 (revision v3.1)", "24:0a:c4:12:34:56"},
        // The C6's 8-byte MAC is not its base MAC.
        {"detect_esp32c6", "esp32c6", "ESP32-C6 (QFN40) (revision v0.1)", "40:4c:ca:12:34:56"},
    };
    for (const char* version : VERSIONS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(version) + " " + c.fixture);
            const DetectedChip found = read_detected_chip(output(version, c.fixture));
            EXPECT_EQ(found.failure, QString());
            EXPECT_EQ(found.id, QString::fromLatin1(c.id));
            EXPECT_EQ(found.description, QString::fromLatin1(c.description));
            EXPECT_EQ(found.mac, QString::fromLatin1(c.mac));
        }
    }
}

TEST(ToolOutputVersions, TheSecurityInformationReadsTheSameFromEither) {
    for (const char* version : VERSIONS) {
        SCOPED_TRACE(version);
        EfuseState state;
        state.chip = "esp32c3";
        // Version 4 gives the key's purpose only in the tuple.
        EXPECT_EQ(parse_security_info(output(version, "security_info_esp32c3"), "esp32c3", &state),
                  QString());
        EXPECT_EQ(state.crypt_count, 1u);
        EXPECT_TRUE(state.encryption_on());
        EXPECT_TRUE(state.key_purpose);
        EXPECT_EQ(state.mac, "58:cf:79:12:34:56");
        EXPECT_EQ(state.chip_description, "ESP32-C3 (QFN32) (revision v0.4)");
    }
}

// A tuple that gives the key block another purpose, or none, is read as
// that, never as the flash-encryption key.
TEST(ToolOutputVersions, APurposeTupleOfAnotherKindIsNotTheKey) {
    const QString text = output("4.7.0", "security_info_esp32c3");
    const struct {
        const char* tuple;
        bool purpose;
        const char* problem;
    } cases[] = {
        {"Key Purposes: (0, 0, 0, 0, 0, 0, 12)", false, ""},
        {"Key Purposes: (2, 3, 0, 0, 0, 0, 12)", false, ""},
        {"Key Purposes: ()", false, "no purpose line for BLOCK_KEY0"},
        {"Key Purposes: (x, 0)", false, "no purpose line for BLOCK_KEY0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tuple);
        QString changed = text;
        changed.replace("Key Purposes: (4, 0, 0, 0, 0, 0, 12)", c.tuple);
        EfuseState state;
        state.chip = "esp32c3";
        EXPECT_EQ(parse_security_info(changed, "esp32c3", &state), QString::fromLatin1(c.problem));
        if (*c.problem == '\0') {
            EXPECT_EQ(state.key_purpose, c.purpose);
        }
    }
}

}  // namespace
}  // namespace skarvel
