// The burn sequence through "Burn Key" on simulated boards: the order that never strands a board, a fault at each burn ending
// with the board read again and finished, half-burned boards finished, the
// states that are never touched, an unknown state burning nothing, a board
// swapped between the checks and the burn, and cancellation.

#include <gtest/gtest.h>

#include <QJsonObject>
#include <functional>
#include <thread>

#include "core/cancel_token.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"

namespace skarvel {
namespace {

using testing::BoardTest;

// One port name serves the whole suite. The tests put a new board on it with replace() for each
// case, and the exact comparisons of burns() rely on that board starting with an empty burn
// record.
const QString kPort = QStringLiteral("SIM-BURN");

// Sets up the pieces the tests share: a key file, parameters for kPort, and readers for the
// simulated board's state. The readers ask the simulator and not the engine, so a wrong report by
// the engine cannot hide a wrong burn.
class BurnSequence : public BoardTest {
  protected:
    // Writes the file again on each call, with the same bytes at the same path, so params(),
    // write_copies() and burn_state() all mean the same key however often it is called.
    QString key() { return tree_.write("key.bin", testing::test_key(1)); }
    // Both protections are off unless a test asks for them, so a plain params(chip) covers only
    // the burns that switch encryption on.
    OperationParams params(const QString& chip, Protections protections = {}) {
        OperationParams p = testing::operation_params(kPort, chip, key());
        p.uart_disable = protections.uart_disable;
        p.jtag_disable = protections.jtag_disable;
        return p;
    }
    // Asks the simulator afresh on each call, so a value kept from an earlier call is a snapshot
    // that can be compared with a later one.
    QJsonObject efuses() { return sim_.show(kPort)["efuses"].toObject(); }
    // Writes a build's copies made with key() to the board, as a production
    // line does before it burns the key.
    void write_copies(const QString& chip) {
        // The folder carries the chip's name, so a test that loops over chips gets a separate
        // build for each.
        const testing::ArduinoBuild build(tree_, "build-" + chip, 1, chip);
        const OperationParams p = testing::operation_params(kPort, chip, key(), build.set);
        // The copies have to exist before "flash" can write them. ASSERT_TRUE leaves only this
        // helper: the calling test goes on, already marked as failed.
        ASSERT_TRUE(run("encrypt", p).success) << log_.dump();
        ASSERT_TRUE(run("flash", p).success) << log_.dump();
    }
    bool encrypted() { return sim_.show(kPort)["flash_encryption_enabled"].toBool(); }
    // The burns as "command|name|value" (the key path replaced by KEY).
    QStringList burns() {
        QStringList lines;
        // The loop variable is a copy because the next line edits it in place.
        for (QStringList burn : sim_.burns(kPort)) {
            // The folder's path is not known in advance, so it is swapped for a fixed word that
            // the expected lists can contain.
            burn.replaceInStrings(tree_.path("key.bin"), "KEY");
            // For example {"burn-efuse", "SPI_BOOT_CRYPT_CNT", "1"} becomes
            // "burn-efuse|SPI_BOOT_CRYPT_CNT|1".
            lines << burn.join('|');
        }
        return lines;
    }
};

SKARVEL_DEVELOPMENT_FORM(BurnSequence);

TEST_P(BurnSequence, EachChipIsBurnedKeyConfigCounterThenProtections) {
    const struct {
        const char* chip;
        // The braces give uart_disable first and jtag_disable second: {false, true} on the esp32c2
        // adds only DIS_PAD_JTAG, and {true, false} on the esp32p4 adds only DIS_DOWNLOAD_MODE.
        // When both are set, the JTAG burn comes before the download one, since switching download
        // mode off ends the serial access the burns need.
        Protections protections;
        QStringList burns;
        QStringList lines;  // the engine's step lines, in order
    } cases[] = {
        {"esp32s3",
         {},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...",
          "SUCCESS: Flash encryption enabled!"}},
        // The configuration before the counter: a board stopped between them
        // still takes encrypted writes.
        {"esp32",
         {true, true},
         {"burn-key|flash_encryption|KEY", "burn-efuse|FLASH_CRYPT_CONFIG|15",
          "burn-efuse|FLASH_CRYPT_CNT|1", "burn-efuse|JTAG_DISABLE|1",
          "burn-efuse|UART_DOWNLOAD_DIS|1"},
         {"Burning encryption key to BLOCK1 (flash_encryption)...",
          "Setting FLASH_CRYPT_CONFIG=0xF (ESP32)...",
          "Enabling flash encryption (FLASH_CRYPT_CNT)...", "SUCCESS: Flash encryption enabled!",
          "Enabling JTAG_DISABLE...", "Enabling UART_DOWNLOAD_DIS (UART download disable)..."}},
        {"esp32s2",
         {true, true},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1",
          "burn-efuse|HARD_DIS_JTAG|1", "burn-efuse|DIS_DOWNLOAD_MODE|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...", "SUCCESS: Flash encryption enabled!",
          "Enabling HARD_DIS_JTAG...", "Enabling DIS_DOWNLOAD_MODE (UART download disable)..."}},
        {"esp32c2",
         {false, true},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1",
          "burn-efuse|DIS_PAD_JTAG|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...", "SUCCESS: Flash encryption enabled!",
          "Enabling DIS_PAD_JTAG..."}},
        {"esp32p4",
         {true, false},
         {"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY", "burn-efuse|SPI_BOOT_CRYPT_CNT|1",
          "burn-efuse|DIS_DOWNLOAD_MODE|1"},
         {"Burning encryption key to BLOCK_KEY0 (XTS_AES_128_KEY)...",
          "Enabling flash encryption (SPI_BOOT_CRYPT_CNT)...", "SUCCESS: Flash encryption enabled!",
          "Enabling DIS_DOWNLOAD_MODE (UART download disable)..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        sim_.replace(kPort, c.chip);
        if (c.protections.uart_disable) {
            // Download mode goes only over firmware that decrypts with the key.
            write_copies(c.chip);
        }
        const OperationResult result = run("burn_key", params(c.chip, c.protections));
        EXPECT_TRUE(result.success) << log_.dump();
        EXPECT_EQ(result.message, "Key burned successfully");
        // Compares the whole record since replace(), so an extra, missing or reordered burn fails.
        // Burns made while write_copies() ran would show up here too.
        EXPECT_EQ(burns(), c.burns);
        QStringList own;
        // Keeps only the log lines that the case lists, in the order they were logged. Tool output
        // in between is ignored, but a step line that is missing, repeated or out of place makes
        // the lists differ.
        for (const QString& line : log_.lines) {
            if (c.lines.contains(line)) {
                own << line;
            }
        }
        EXPECT_EQ(own, c.lines) << log_.dump();
        const QJsonObject board = sim_.show(kPort);
        EXPECT_TRUE(board["key_programmed"].toBool());
        EXPECT_TRUE(board["flash_encryption_enabled"].toBool());
        // Compared with the request in both directions, so a download mode that was disabled
        // without being asked for fails as well.
        EXPECT_EQ(board["download_mode_disabled"].toBool(), c.protections.uart_disable);
    }
}

TEST_P(BurnSequence, ALostReportIsSettledByReadingTheEfusesAgain) {
    // Short limits: the "hang" faults end at the scaled silence limit.
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.05");
    const struct {
        const char* chip;
        // Where the fault strikes: the command "burn-key" for the key, or the eFuse's name for a
        // burn-efuse.
        const char* at;
        // The ending tells whether the burn took effect before the report was lost. The "-after"
        // modes expect the engine to go on, and the "-before" modes expect a second attempt. The
        // attempt limits differ: the key burn says "2 of 2", the counter burns "2 of 3".
        const char* mode;
        const char* line;  // what the log says about the lost report
    } cases[] = {
        {"esp32s3", "burn-key", "die-after", "The eFuses show that the burn landed: going on."},
        {"esp32s3", "SPI_BOOT_CRYPT_CNT", "die-after",
         "The eFuses show that the burn landed: going on."},
        {"esp32s3", "SPI_BOOT_CRYPT_CNT", "garbage-after",
         "The eFuses show that the burn landed: going on."},
        {"esp32c3", "SPI_BOOT_CRYPT_CNT", "hang-after",
         "The eFuses show that the burn landed: going on."},
        {"esp32c6", "SPI_BOOT_CRYPT_CNT", "die-before",
         "It did not land: burning again (attempt 2 of 3)..."},
        {"esp32", "FLASH_CRYPT_CONFIG", "die-after",
         "The eFuses show that the burn landed: going on."},
        {"esp32", "FLASH_CRYPT_CNT", "die-before",
         "It did not land: burning again (attempt 2 of 3)..."},
        {"esp32h2", "burn-key", "die-before", "It did not land: burning again (attempt 2 of 2)..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + c.at + " " + c.mode);
        sim_.replace(kPort, c.chip);
        sim_.burn_fault(kPort, c.at, c.mode);
        const OperationResult result = run("burn_key", params(c.chip));
        EXPECT_TRUE(result.success) << result.message.toStdString() << "\n" << log_.dump();
        // find() gives the index of a matching log line, or -1 when there is none.
        EXPECT_GE(log_.find(c.line), 0) << log_.dump();
        EXPECT_TRUE(encrypted());
        // Checked on both classic cases: the configuration has to be complete whether the fault
        // hit it or the counter burned after it.
        if (QString(c.chip) == "esp32") {
            EXPECT_EQ(efuses()["FLASH_CRYPT_CONFIG"].toInt(), 15);
        }
    }
}

TEST_P(BurnSequence, AKeyBurnStoppedBetweenBlocksIsReportedAndNothingMoreBurned) {
    sim_.replace(kPort, "esp32s3");
    // The fault leaves the key burn half done, a state in which neither going on nor burning the
    // key again is accepted.
    sim_.burn_fault(kPort, "burn-key", "split");
    OperationResult result = run("burn_key", params("esp32s3"));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.contains("stopped between eFuse blocks")) << result.message.toStdString();
    // The counter has to stay at 0, because it is what switches encryption on, and here the key it
    // would rely on is incomplete.
    EXPECT_EQ(efuses()["SPI_BOOT_CRYPT_CNT"].toInt(), 0);
    // Another try finds the same board and burns nothing more.
    result = run("burn_key", params("esp32s3"));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(efuses()["SPI_BOOT_CRYPT_CNT"].toInt(), 0);
    // The interrupted key burn may be on record, so the list is searched instead of being required
    // empty. "CRYPT_CNT" matches the counter's name on the newer chips and on the classic one.
    for (const QString& burn : burns()) {
        EXPECT_FALSE(burn.contains("CRYPT_CNT")) << burn.toStdString();
    }
}

TEST_P(BurnSequence, AHalfBurnedBoardIsFinishedNeverReburned) {
    const struct {
        const char* chip;
        QStringList burns;
    } cases[] = {
        {"esp32s3", {"burn-efuse|SPI_BOOT_CRYPT_CNT|1", "burn-efuse|DIS_PAD_JTAG|1"}},
        {"esp32c2", {"burn-efuse|SPI_BOOT_CRYPT_CNT|1", "burn-efuse|DIS_PAD_JTAG|1"}},
        {"esp32",
         {"burn-efuse|FLASH_CRYPT_CONFIG|15", "burn-efuse|FLASH_CRYPT_CNT|1",
          "burn-efuse|JTAG_DISABLE|1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        sim_.replace(kPort, c.chip);
        sim_.burn_state(kPort, "half-burned", key());
        const OperationResult result = run("burn_key", params(c.chip, {false, true}));
        EXPECT_TRUE(result.success) << log_.dump();
        EXPECT_EQ(result.message, "Burn sequence finished: flash encryption is on");
        EXPECT_EQ(burns(), c.burns);
        EXPECT_TRUE(encrypted());
        EXPECT_GE(log_.find("The burned key cannot be compared with the key file"), 0)
            << log_.dump();
    }
}

TEST_P(BurnSequence, StatesSkarvelMustNotFinishBurnNothing) {
    const struct {
        const char* name;
        const char* chip;
        QList<std::pair<const char*, int>> efuses;
        bool half_burned;
        const char* message;
    } cases[] = {
        {"encryption switched off on purpose",
         "esp32s3",
         {{"SPI_BOOT_CRYPT_CNT", 3}},
         true,
         "switched off on purpose"},
        {"classic ESP32 switched off twice", "esp32", {{"FLASH_CRYPT_CNT", 0xF}}, true,
         "1 plaintext reflash left"},
        {"a protected key block without its purpose",
         "esp32c3",
         {{"RD_DIS", 1}},
         false,
         "read-protected, but without its key purpose"},
        {"a purpose without a protected key block",
         "esp32c6",
         {{"KEY_PURPOSE_0", 4}},
         false,
         "given its key purpose, but NOT read-protected"},
        {"encryption on without a key", "esp32h2", {{"SPI_BOOT_CRYPT_CNT", 1}}, false,
         "does not know how to finish"},
        {"an odd classic configuration",
         "esp32",
         {{"FLASH_CRYPT_CONFIG", 3}},
         true,
         "does not know how to finish"},
        // Protections only over firmware that decrypts with the key file.
        {"already encrypted, flash erased", "esp32s3", {{"SPI_BOOT_CRYPT_CNT", 1}}, true,
         "not firmware that decrypts with"},
        {"production mode", "esp32s3", {{"DIS_DOWNLOAD_MANUAL_ENCRYPT", 1}}, false,
         "This board takes no encryption on the chip over serial (DIS_DOWNLOAD_MANUAL_ENCRYPT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.replace(kPort, c.chip);
        if (c.half_burned) {
            sim_.burn_state(kPort, "half-burned", key());
        }
        for (const auto& [name, value] : c.efuses) {
            sim_.set_efuse(kPort, name, value);
        }
        const QJsonObject before = efuses();
        const OperationResult result = run("burn_key", params(c.chip, {true, true}));
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(c.message)) << result.message.toStdString();
        EXPECT_TRUE(burns().isEmpty()) << burns().join('\n').toStdString();
        EXPECT_EQ(efuses(), before);
    }
}

TEST_P(BurnSequence, AnOldOrderClassicBoardGetsItsConfigurationOnly) {
    // Counter burned, configuration never: esptool refuses every encrypted write.
    sim_.replace(kPort, "esp32");
    sim_.burn_state(kPort, "half-burned", key());
    // With the counter at 1 and the configuration untouched, the sequence has a gap in the middle.
    // A configuration that is partly set, such as the 3 in the test above, is refused instead.
    sim_.set_efuse(kPort, "FLASH_CRYPT_CNT", 1);
    const OperationResult result = run("burn_key", params("esp32"));
    EXPECT_TRUE(result.success) << log_.dump();
    // Exactly one burn: the counter must not be burned a second time, as another set bit would
    // switch encryption off.
    EXPECT_EQ(burns(), QStringList{"burn-efuse|FLASH_CRYPT_CONFIG|15"});
}

TEST_P(BurnSequence, AStateThatCannotBeReadIsNeverTakenForNoKey) {
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.05");
    const QString old_tools = testing::old_tool_folder(tree_);
    const struct {
        const char* name;
        const char* fault;
        QString port;
        QString tools;
        const char* message;
    } cases[] = {
        {"the query hangs", "hang", kPort, {}, "printed nothing for 2 s"},
        {"the port is missing", "none", "SIM-NOWHERE", {}, "Could not open SIM-NOWHERE"},
        {"the output is not text", "garbage", kPort, {}, "printed output that is not text"},
        {"the port is busy", "busy", kPort, {}, "the port is busy"},
        {"a version 4 tool", "none", kPort, old_tools,
         "esptool 4.2.1 is older than 4.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.replace(kPort, "esp32s3");
        sim_.fault(kPort, c.fault);
        OperationParams p = params("esp32s3");
        p.port = c.port;
        p.esptool_path = p.espefuse_path = c.tools;
        const OperationResult result = run("burn_key", p);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(c.message)) << result.message.toStdString();
        sim_.fault(kPort, "none");
        EXPECT_TRUE(burns().isEmpty()) << burns().join('\n').toStdString();
        EXPECT_FALSE(sim_.show(kPort)["key_programmed"].toBool());
    }
}

TEST_P(BurnSequence, AMissingInterpreterIsNamed) {
    sim_.replace(kPort, "esp32s3");
    const testing::ScopedEnv python("SKARVEL_PYTHON", tree_.path("no-python-here"));
    const OperationResult result = run("burn_key", params("esp32s3"));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.contains("could not be started")) << result.message.toStdString();
    // The history holds the tool commands the board received. It is empty because without an
    // interpreter not even the first read is started.
    EXPECT_TRUE(sim_.history(kPort).isEmpty());
}

TEST_P(BurnSequence, ABoardChangedBetweenTheChecksAndTheBurnIsRefused) {
    const struct {
        const char* name;
        // Runs between prepare_operation and execute_plan. The tests elsewhere use run(), which
        // leaves no room for a change between the two.
        std::function<void()> change;
        const char* message;
    } cases[] = {
        {"another board on the port",
         [this] { sim_.replace(kPort, "esp32s3", "02:aa:bb:cc:dd:ee"); },
         "is not the one that was checked"},
        {"the same board, burned meanwhile",
         [this] { sim_.burn_state(kPort, "half-burned", key()); },
         "changed since they were checked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address is fixed so that the first case's other board, of the same chip type,
        // differs from it in nothing but the address.
        sim_.replace(kPort, "esp32s3", "02:11:22:33:44:55");
        const OperationParams p = params("esp32s3");
        const Plan plan = prepare_operation("burn_key", p, {log_.sink(), nullptr});
        // The plan has to be accepted first; otherwise the refusal below could come from the
        // checks and would say nothing about the burn step.
        ASSERT_TRUE(plan.go()) << log_.dump();
        c.change();
        // Counted after the change, so that whatever the change itself adds is left out.
        const qsizetype before = sim_.burns(kPort).size();
        const OperationResult result = execute_plan(plan, p, {log_.sink(), nullptr});
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(c.message)) << result.message.toStdString();
        EXPECT_EQ(sim_.burns(kPort).size(), before);
    }
}

TEST_P(BurnSequence, ACancelLetsTheMandatoryBurnsFinishAndSkipsTheProtections) {
    sim_.replace(kPort, "esp32s3");
    write_copies("esp32s3");
    sim_.burn_fault(kPort, "burn-key", "pause-before");
    CancelToken cancel;
    std::thread canceller([this, &cancel] {
        sim_.wait_paused(kPort);
        cancel.request();
        sim_.resume(kPort);
    });
    const OperationResult result = run("burn_key", params("esp32s3", {true, true}), &cancel);
    canceller.join();
    EXPECT_FALSE(result.success);
    // The last line says what the board was left with, not only "cancelled".
    EXPECT_EQ(result.message,
              "Cancelled \u2014 Burn Key to Efuse did not finish. Done: Burn the key into "
              "BLOCK_KEY0; Switch flash encryption on (SPI_BOOT_CRYPT_CNT). Not done: Disable "
              "JTAG (DIS_PAD_JTAG); Disable UART download mode (DIS_DOWNLOAD_MODE).");
    EXPECT_TRUE(encrypted());
    EXPECT_EQ(burns(),
              (QStringList{"burn-key|BLOCK_KEY0|KEY|XTS_AES_128_KEY",
                           "burn-efuse|SPI_BOOT_CRYPT_CNT|1"}));
    EXPECT_GE(log_.find("WARNING: DIS_PAD_JTAG was not burned: JTAG is NOT disabled."), 0)
        << log_.dump();
    EXPECT_GE(log_.find("WARNING: DIS_DOWNLOAD_MODE was not burned"), 0);

    // Cancelled before the first burn: nothing is burned at all.
    sim_.replace(kPort, "esp32s3");
    CancelToken early;
    early.request();
    EXPECT_FALSE(run("burn_key", params("esp32s3"), &early).success);
    EXPECT_TRUE(burns().isEmpty());
}

}  // namespace
}  // namespace skarvel
