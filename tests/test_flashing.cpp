// Writing firmware through the operations, against simulated boards: the exact write-flash command of each mode, whether the
// board boots afterwards, the auto-burn, a half-burned board proven with its
// firmware before encryption is switched on, and writes that fail.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/cancel_token.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"

namespace skarvel {
namespace {

using testing::BoardTest;

// Every test puts a fresh board on this one port with sim_.replace before it runs anything, and
// the history and burn lists it then reads back belong to that board.
const QString kPort = QStringLiteral("SIM-FLASH");

class Flashing : public BoardTest {
  protected:
    // The seed goes into both the file name and the contents, so key(1) and key(2) can lie side by
    // side in the tree, and asking for the same seed again gives the same path.
    QString key(int seed = 1) {
        return tree_.write(QString("key%1.bin").arg(seed), testing::test_key(seed));
    }
    // The plaintext runs leave key_file empty. The modes that burn or encrypt are given a path
    // from key().
    OperationParams params(const QString& chip, const testing::ArduinoBuild& build,
                           const QString& key_file = {}) {
        return testing::operation_params(kPort, chip, key_file, build.set);
    }
    // The last write-flash run, from "write-flash" on.
    QStringList last_write() {
        // The search goes backwards, so an earlier write to the same board is never compared by
        // mistake. If nothing was written the list is empty, so a caller that takes last() needs a
        // write to have run.
        const auto history = sim_.history(kPort);
        for (auto it = history.crbegin(); it != history.crend(); ++it) {
            if (it->contains("write-flash")) {
                // The slice starts at --after, which stands before write-flash, so that a
                // comparison also covers how the board is left after the write.
                return it->mid(it->indexOf("--after"));
            }
        }
        return {};
    }
    // The sub-commands of the last `n` esptool runs, oldest first.
    QStringList last_tools(int n) {
        QStringList commands;
        const auto history = sim_.history(kPort);
        // The walk goes from the newest run to the oldest and prepends, which puts the result back
        // in running order. Runs of other tools are skipped and do not count towards n, and a
        // short history gives fewer than n items.
        for (auto it = history.crbegin(); it != history.crend() && commands.size() < n; ++it) {
            if (it->first() == "esptool") {
                // read-mac takes no arguments, so it is the last word of its run. verify-flash is
                // followed by addresses and files and has to be looked for anywhere in the run.
                // Any other run is represented by its last argument, not by its command name.
                commands.prepend(it->last() == "read-mac" ? "read-mac"
                                 : it->contains("verify-flash") ? "verify-flash"
                                                                : it->value(it->size() - 1));
            }
        }
        return commands;
    }
    // A burn-key run is listed by its block alone, as in "BLOCK_KEY0", because its other arguments
    // are not a value to compare. Any other burn is listed as name and value, as in
    // "SPI_BOOT_CRYPT_CNT=1". The order is the order of burning, and the tests compare that too.
    QStringList burned_efuses() {
        QStringList names;
        for (const QStringList& burn : sim_.burns(kPort)) {
            names << burn.value(1) + (burn.first() == "burn-key" ? QString() : "=" + burn.value(2));
        }
        return names;
    }
    // Addresses and files alternate in rising address order, just as esptool receives them. Only
    // the bootloader's address depends on the chip: 0x1000 on the classic ESP32, 0x0 on the others
    // tested here.
    QStringList images(const FirmwareSet& s, const char* boot = "0x0") {
        return {boot, s.bootloader, "0x8000", s.partition, "0xe000", s.boot_app0,
                "0x10000", s.app};
    }
    // The expectation is made here, with the simulator's reason as the message, so tests can call
    // this as a statement and ignore the result.
    bool boots() {
        const auto [ok, why] = sim_.boots(kPort);
        EXPECT_TRUE(ok) << why.toStdString();
        return ok;
    }
};

SKARVEL_DEVELOPMENT_FORM(Flashing);

TEST_P(Flashing, EachWriteModeRunsItsCommandAndTheBoardBoots) {
    const QString keep{"--flash-mode|keep|--flash-freq|keep|--flash-size|keep"};
    const struct {
        const char* chip;
        const char* boot;
        QStringList burns;
    } cases[] = {
        {"esp32c3", "0x0", {"BLOCK_KEY0", "SPI_BOOT_CRYPT_CNT=1"}},
        {"esp32c2", "0x0", {"BLOCK_KEY0", "SPI_BOOT_CRYPT_CNT=1"}},
        {"esp32", "0x1000", {"flash_encryption", "FLASH_CRYPT_CONFIG=15", "FLASH_CRYPT_CNT=1"}},
    };
    const QString key_file = key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        sim_.replace(kPort, c.chip);
        const testing::ArduinoBuild build(tree_, QString("build-%1").arg(c.chip), 1, c.chip);
        const OperationParams p = params(c.chip, build, key_file);

        OperationResult result = run("flash_plain", p);
        ASSERT_TRUE(result.success) << log_.dump();
        EXPECT_EQ(result.message, "Flashed 4 plaintext image(s) \u2014 chip should boot now");
        EXPECT_EQ(last_write(), QStringList({"--after", "hard-reset", "write-flash", "--flash-size",
                                             "detect"}) +
                                    images(build.set, c.boot));
        boots();

        // Flash & Encrypt on a board without a key burns it first; the
        // write stays in the bootloader (the flasher stub kept for the
        // verify) until it is verified, then restarts.
        result = run("encrypt_flash", p);
        ASSERT_TRUE(result.success) << log_.dump();
        EXPECT_EQ(burned_efuses(), c.burns);
        EXPECT_EQ(last_write(), QStringList({"--after", "no-reset-stub", "write-flash"}) +
                                    keep.split('|') + QStringList{"--encrypt"} +
                                    images(build.set, c.boot));
        EXPECT_EQ(last_tools(2), (QStringList{"verify-flash", "read-mac"}));
        boots();

        // Again: the key is recognised and nothing is burned.
        result = run("encrypt_flash", p);
        ASSERT_TRUE(result.success) << log_.dump();
        EXPECT_EQ(burned_efuses(), c.burns);
        boots();

        // The offline copies made with the same key boot too.
        ASSERT_TRUE(run("encrypt", p).success) << log_.dump();
        result = run("flash", p);
        ASSERT_TRUE(result.success) << log_.dump();
        EXPECT_EQ(result.message, "Flashed 4 encrypted image(s)");
        QStringList copies = images(build.set, c.boot);
        copies.replaceInStrings(QRegularExpression("\\.bin$"), ".enc.bin");
        EXPECT_EQ(last_write(), QStringList({"--after", "no-reset-stub", "write-flash", "--force",
                                             "--no-compress"}) +
                                    keep.split('|') + copies);
        EXPECT_GE(log_.find("OK: esptool verified the hash of every image it wrote."), 0);
        EXPECT_EQ(last_tools(1), QStringList{"read-mac"});  // restarted once proven
        boots();
    }
}

TEST_P(Flashing, PlaintextIsNeverWrittenToAnEncryptedBoard) {
    sim_.replace(kPort, "esp32s3");
    const testing::ArduinoBuild build(tree_);
    ASSERT_TRUE(run("encrypt_flash", params("esp32s3", build, key())).success) << log_.dump();
    // The first run has legitimately written firmware. Remembering the length of the history lets
    // the loop below look only at the runs of the refused operation.
    const qsizetype writes = sim_.history(kPort).size();
    const OperationResult result = run("flash_plain", params("esp32s3", build));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.startsWith("Flash encryption is enabled on this chip: plaintext "
                                          "firmware would not boot. Nothing was written."))
        << result.message.toStdString();
    for (const QStringList& run : sim_.history(kPort).mid(writes)) {
        EXPECT_FALSE(run.contains("write-flash"));
    }
    // The refusal must also leave the encrypted firmware from the first run intact and bootable.
    boots();
}

TEST_P(Flashing, AHalfBurnedBoardIsProvenWithItsFirmwareBeforeEncryptionIsOn) {
    const struct {
        const char* name;
        const char* chip;
        int key_seed;  // the board's key is seed 1
        bool finished;
        QStringList burns;
    } cases[] = {
        {"the right key", "esp32s3", 1, true, {"SPI_BOOT_CRYPT_CNT=1"}},
        {"the right key, classic ESP32 with its configuration still 0", "esp32", 1, true,
         {"FLASH_CRYPT_CONFIG=15", "FLASH_CRYPT_CNT=1"}},
        {"the right key, C2", "esp32c2", 1, true, {"SPI_BOOT_CRYPT_CNT=1"}},
        {"another key", "esp32c6", 2, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.replace(kPort, c.chip);
        sim_.burn_state(kPort, "half-burned", key(1));
        const testing::ArduinoBuild build(tree_, QString("build-%1").arg(c.chip), 1, c.chip);
        const OperationResult result = run("encrypt_flash", params(c.chip, build, key(c.key_seed)));
        EXPECT_EQ(result.success, c.finished) << log_.dump();
        EXPECT_EQ(burned_efuses(), c.burns);
        EXPECT_EQ(sim_.show(kPort)["flash_encryption_enabled"].toBool(), c.finished);
        // The write stays in the bootloader (its stub kept), then
        // verify-flash proves it.
        const auto history = sim_.history(kPort);
        qsizetype verify = -1;
        for (qsizetype i = 0; i < history.size(); ++i) {
            if (history[i].contains("verify-flash")) {
                verify = i;
                EXPECT_EQ(history[i - 1].value(history[i - 1].indexOf("--after") + 1),
                          "no-reset-stub");
            }
        }
        EXPECT_GE(verify, 0);
        if (c.finished) {
            boots();
        } else {
            EXPECT_TRUE(result.message.contains("the key burned into this board is not this key "
                                                "file"))
                << result.message.toStdString();
            EXPECT_TRUE(result.message.contains("Flash encryption was NOT switched on"));
        }
    }
}

TEST_P(Flashing, AFailedOrStalledWriteBurnsNoProtection) {
    // This shortens the waiting for the stalled write. The "3 s" in the expected message goes with
    // this factor, so change the two together.
    const testing::ScopedEnv scale("SKARVEL_TIMEOUT_SCALE", "0.05");
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {"die-mid-write", "The write failed: esptool failed with exit status 2"},
        {"stall-mid-write", "The write failed: esptool printed nothing for 3 s"},
    };
    const testing::ArduinoBuild build(tree_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_.replace(kPort, "esp32s3");
        sim_.fault(kPort, c.fault);
        OperationParams p = params("esp32s3", build, key());
        // Both protections are asked for, so that their absence afterwards is a decision of the
        // operation and not just a missing request.
        p.uart_disable = p.jtag_disable = true;
        p.boot_watch = true;  // never reached: the write fails first
        const OperationResult result = run("encrypt_flash", p);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.startsWith(c.message)) << result.message.toStdString();
        EXPECT_TRUE(result.message.contains("will not boot until it is written again"));
        // The key and the encryption switch are burned before the write, so they remain after it
        // fails. What must be missing is everything that would close the way to writing again.
        EXPECT_EQ(burned_efuses(), (QStringList{"BLOCK_KEY0", "SPI_BOOT_CRYPT_CNT=1"}));
        EXPECT_GE(log_.find("WARNING: DIS_DOWNLOAD_MODE was not burned: UART download mode is "
                            "NOT disabled."),
                  0)
            << log_.dump();
        // The fault is cleared before the board is asked for its state. The next line then checks
        // the eFuse itself, not only the warning in the log.
        sim_.fault(kPort, "none");
        EXPECT_FALSE(sim_.show(kPort)["download_mode_disabled"].toBool());
    }
}

TEST_P(Flashing, AFullProcessWhoseCopiesFailedStillPreparesTheBoardButFails) {
    sim_.replace(kPort, "esp32s3");
    const testing::ArduinoBuild build(tree_);
    // The application's copy cannot be written: its temporary is a folder.
    tree_.mkdir(QDir(tree_.path()).relativeFilePath(*encrypted_copy_name(build.set.app)) +
                ".partial");
    // One copy fails, yet the run goes on to the board. The result is still a failure, and its
    // message names the file that was not encrypted.
    const OperationResult result = run("full", params("esp32s3", build, key()));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.contains("The offline copies are incomplete: " + build.set.app +
                                        " was not encrypted"))
        << result.message.toStdString();
    // The board needed its firmware all the same: it was written.
    boots();
    EXPECT_EQ(log_.find("PROCESS COMPLETE"), -1);
}

// Passed on as typed, "-app.bin" would be read by esptool as an option. The command must therefore
// carry the full path, which begins with the folder.
TEST_P(Flashing, AFileNameThatLooksLikeAnOptionIsStillAFile) {
    sim_.replace(kPort, "esp32s3");
    const testing::ArduinoBuild build(tree_);
    QFile::copy(build.set.app, tree_.path("-app.bin"));
    OperationParams p = params("esp32s3", build);
    p.app = "-app.bin";  // relative to the working folder, as typed
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tree_.path()));
    const OperationResult result = run("flash_plain", p);
    // The working folder belongs to the whole process, so it is put back straight after the run,
    // before any check, and later tests do not inherit it.
    QDir::setCurrent(cwd);
    EXPECT_TRUE(result.success) << log_.dump();
    EXPECT_EQ(last_write().last(), QDir::toNativeSeparators(tree_.path("-app.bin")));
}

TEST_P(Flashing, CopiesForABoardWithoutAKeyAreWrittenWithANote) {
    sim_.replace(kPort, "esp32s3");
    const testing::ArduinoBuild build(tree_);
    const OperationParams p = params("esp32s3", build, key());
    // This makes the offline copies that "flash" writes, so it has to come first. It burns no key,
    // which leaves the board unencrypted.
    ASSERT_TRUE(run("encrypt", p).success);
    const OperationResult result = run("flash", p);
    EXPECT_TRUE(result.success) << log_.dump();
    EXPECT_GE(log_.find("WARNING: Flash encryption is not enabled on this chip yet: the encrypted "
                        "images boot only once the same key is burned"),
              0)
        << log_.dump();
    EXPECT_TRUE(sim_.burns(kPort).isEmpty());
}

TEST_P(Flashing, ACancelledWriteSaysTheFirmwareIsIncomplete) {
    sim_.replace(kPort, "esp32s3");
    sim_.fault(kPort, "stall-mid-write");
    const testing::ArduinoBuild build(tree_);
    // Cancelled as soon as the write shows progress.
    CancelToken cancel;
    // run_operation is called directly so that the test can supply its own log callback and cancel
    // token. The callback still appends to log_, which the last check reads. The stall fault keeps
    // the write from finishing before the request is noticed.
    const OperationResult result =
        run_operation("flash_plain", params("esp32s3", build),
                      {[&](const QString& line) {
                           log_.lines << line;
                           if (line.startsWith("Writing at")) {
                               cancel.request();
                           }
                       },
                       &cancel});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              "Cancelled \u2014 Flash Plaintext (Test) did not finish. The firmware in flash may be "
              "incomplete and will not boot until it is written again.");
    EXPECT_GE(log_.find("NOT done: Write 4 plaintext image(s)"), 0) << log_.dump();
}

}  // namespace
}  // namespace skarvel
