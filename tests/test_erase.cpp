// Erasing a board's whole flash: done and proven by reading it back, refused
// where the tools refuse it, and a failure when the flash still holds data.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "core/operations/validation.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

const QString kPort = QStringLiteral("SIM-ERASE");

class EraseFlash : public BoardTest {
  protected:
    OperationParams params(const QString& chip) {
        OperationParams p;
        p.port = kPort;
        p.chip = chip;
        return p;
    }

    // Plaintext firmware on the board, written the way a user would.
    void flash_firmware(const QString& chip) {
        const testing::ArduinoBuild build(tree_, QStringLiteral("build-") + chip, 1, chip);
        OperationParams p = params(chip);
        p.bootloader = build.set.bootloader;
        p.partition = build.set.partition;
        p.boot_app0 = build.set.boot_app0;
        p.app = build.set.app;
        p.boot_watch = false;
        ASSERT_TRUE(run("flash_plain", p).success) << log_.dump();
    }

    bool erase_ran() {
        for (const QStringList& command : sim_.history(kPort)) {
            if (command.contains("erase-flash")) {
                return true;
            }
        }
        return false;
    }
};

INSTANTIATE_TEST_SUITE_P(Development, EraseFlash,
                         ::testing::Values(testing::LaunchForm::Development),
                         testing::launch_form_name);

TEST_P(EraseFlash, ErasesTheWholeFlashAndProvesItByReadingBack) {
    for (const char* chip : {"esp32", "esp32c6"}) {
        SCOPED_TRACE(chip);
        sim_.replace(kPort, chip, "48:27:e2:00:00:31");
        flash_firmware(chip);
        ASSERT_TRUE(sim_.boots(kPort).first);
        const QJsonObject before = sim_.show(kPort);
        const OperationResult result = run("erase_flash", params(chip));
        ASSERT_TRUE(result.success) << result.message.toStdString() << log_.dump();
        EXPECT_EQ(result.message,
                  "Flash erased: the board holds no firmware until new firmware is written");
        EXPECT_TRUE(erase_ran());
        EXPECT_GE(log_.find("Check OK: the flash reads back erased (all 0xFF)."), 0);
        EXPECT_EQ(sim_.read_flash(kPort, 0x10000, 64), QByteArray(64, '\xff'));
        EXPECT_FALSE(sim_.boots(kPort).first);
        // An erase leaves the eFuses alone.
        EXPECT_EQ(sim_.show(kPort).value("efuses"), before.value("efuses"));
        EXPECT_TRUE(sim_.burns(kPort).isEmpty());
    }
}

TEST_P(EraseFlash, RefusedWhereTheToolsRefuseAndNothingIsErased) {
    const struct {
        const char* name;
        const char* efuse;  // set before the run; empty: none
        const char* port;
        const char* says;
    } cases[] = {
        {"encryption on", "SPI_BOOT_CRYPT_CNT", "SIM-ERASE",
         "Flash encryption is enabled on this chip, and esptool does not erase the flash of a "
         "board whose security features are on: nothing was erased."},
        {"Secure Download Mode", "ENABLE_SECURITY_DOWNLOAD", "SIM-ERASE",
         "This board is in Secure Download Mode, which does not take erase-flash: nothing was "
         "erased."},
        {"a state that cannot be read", "", "SIM-NOWHERE",
         "The chip's state could not be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.replace(kPort, "esp32s3");
        flash_firmware("esp32s3");
        if (*c.efuse != '\0') {
            sim_.set_efuse(kPort, c.efuse, 1);
        }
        OperationParams p = params("esp32s3");
        p.port = c.port;
        const OperationResult result = run("erase_flash", p);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(c.says)) << result.message.toStdString();
        EXPECT_FALSE(erase_ran());
        EXPECT_NE(sim_.read_flash(kPort, 0x10000, 16), QByteArray(16, '\xff'));
    }
}

TEST_P(EraseFlash, AnEraseThatLeftDataIsAFailureNotASuccess) {
    sim_.replace(kPort, "esp32s3");
    flash_firmware("esp32s3");
    // esptool says it erased, exit 0, and the flash is untouched.
    sim_.control({"fault", kPort, "script", "--command", "erase-flash", "--script",
                  tree_.write("erase-lies.json",
                              R"([{"stdout": "Flash memory erased successfully in 0.1 seconds.\n"},
                                  {"exit": 0}])")});
    const OperationResult result = run("erase_flash", params("esp32s3"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "esptool reported the erase as done, but the flash still holds "
                              "data at 0x0, 0x8000, 0x10000.")
        << log_.dump();

    // The tool dies while it erases: a failure that says the erase may be partial.
    sim_.control({"fault", kPort, "die", "--command", "erase-flash"});
    const OperationResult died = run("erase_flash", params("esp32s3"));
    EXPECT_FALSE(died.success);
    EXPECT_TRUE(died.message.startsWith("The flash was not erased (or not completely): esptool "))
        << died.message.toStdString();
}

TEST_P(EraseFlash, TheQuestionNamesTheBoard) {
    sim_.replace(kPort, "esp32c3", "48:27:e2:00:00:32");
    std::optional<Plan> asked;
    OperationContext context{log_.sink(), nullptr, [&asked](const Plan& plan) {
                                 asked = plan;
                                 return false;
                             }};
    const OperationResult result = run_operation("erase_flash", params("esp32c3"), context);
    EXPECT_TRUE(result.declined);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(confirmation_text(*asked),
              "This erases the whole flash of the board: its firmware and every setting or file "
              "it stored are gone, and it boots nothing until new firmware is written.\n\n"
              "Board: ESP32-C3 on SIM-ERASE, MAC 48:27:e2:00:00:32\n\nContinue?");
    EXPECT_FALSE(erase_ran());
}

}  // namespace
}  // namespace skarvel
