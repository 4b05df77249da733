// Flashing against simulated boards in both launch forms: the exact
// write-flash command lines, each flashing mode, whether the board boots
// afterwards, and the mends around burns and plaintext.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <thread>

#include "core/cancel_token.h"
#include "core/efuse.h"
#include "core/flashing.h"
#include "core/offline_encryption.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

const QString kPort = QStringLiteral("SIM-FLASH");

class Flashing : public BoardTest {
  protected:
    QString key(int seed = 1) {
        return tree_.write(QString("key%1.bin").arg(seed), testing::test_key(seed));
    }

    // The tool and sub-command of every run against the board, e.g.
    // "espefuse burn-key", "esptool write-flash".
    QStringList steps() {
        QStringList list;
        for (const QStringList& run : sim_.history(kPort)) {
            for (const QString& word : run) {
                if (!word.startsWith('-') && word != run.first() &&
                    (word.contains('-') || word == "summary") && !word.startsWith("esp32") &&
                    word != kPort && !word.endsWith("-reset")) {
                    list << run.first() + " " + word;
                    break;
                }
            }
        }
        return list;
    }

    QStringList last_run() { return sim_.history(kPort).last(); }

    QStringList image_args(const QList<std::pair<QString, QString>>& images) {
        QStringList args;
        for (const auto& [address, path] : images) {
            args << address << path;
        }
        return args;
    }
};

SKARVEL_BOTH_LAUNCH_FORMS(Flashing);

TEST_P(Flashing, PlaintextWriteBootsAndUsesTheCompressedResettingCommand) {
    sim_.create(kPort, "esp32c3");
    testing::ArduinoBuild build(tree_);
    EXPECT_EQ(flash_plaintext(kPort, build.set, "", options("ESP32C3")), 4);
    const FirmwareSet& s = build.set;
    EXPECT_EQ(last_run(),
              QStringList({"esptool", "--chip", "esp32c3", "-p", kPort, "--baud", "115200",
                           "--before", "default-reset", "--after", "hard-reset", "write-flash",
                           "--compress", "--flash-size", "detect"}) +
                  image_args({{"0x0", s.bootloader},
                              {"0x8000", s.partition},
                              {"0xe000", s.boot_app0},
                              {"0x10000", s.app}}));
    EXPECT_TRUE(log_.contains(
        "Flashing PLAINTEXT firmware (no encryption) \u2014 for boot verification..."));
    EXPECT_TRUE(log_.contains("  Bootloader: " + s.bootloader + " @ 0x0"));
    EXPECT_TRUE(log_.contains("  OTA data (boot_app0): " + s.boot_app0 + " @ 0xe000"));
    EXPECT_TRUE(log_.contains(
        "Flashing \u2014 no timeout limit (estimated ~3 min, depends on image size)..."));
    EXPECT_EQ(log_.lines.mid(log_.lines.size() - 2),
              (QStringList{"", "Successfully flashed 4 image(s)"}));
    EXPECT_EQ(log_.find("Using baud"), -1);
    EXPECT_TRUE(sim_.boots(kPort).first) << sim_.boots(kPort).second.toStdString();
}

TEST_P(Flashing, OnChipEncryptionBurnsTheKeyOnceAndEncryptsWhileWriting) {
    testing::ArduinoBuild build(tree_);
    const QString key_file = key();
    const struct {
        const char* chip;
        QStringList first_run;  // the steps of the first Flash & Encrypt
    } cases[] = {
        {"esp32s3",
         {"esptool get-security-info", "espefuse burn-key", "espefuse burn-efuse",
          "esptool write-flash"}},
        // No key purposes in the C2's status: the summary tells.
        {"esp32c2",
         {"esptool get-security-info", "espefuse summary", "espefuse burn-key",
          "espefuse burn-efuse", "esptool write-flash"}},
        // No status query on the classic ESP32 at all: the summary tells.
        {"esp32",
         {"esptool get-security-info", "espefuse summary", "espefuse burn-key",
          "espefuse burn-efuse", "espefuse burn-efuse", "esptool write-flash"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        sim_.control({"create", "--port", kPort, "--chip", c.chip, "--replace"});
        EXPECT_EQ(flash_encrypt_on_device(kPort, build.set, key_file, {}, "", options(c.chip)), 4)
            << log_.dump();
        EXPECT_EQ(steps(), c.first_run);
        EXPECT_EQ(
            last_run().mid(last_run().indexOf("write-flash")),
            QStringList({"write-flash", "--compress", "--flash-size", "detect", "--encrypt"}) +
                image_args({{c.chip == QString("esp32") ? "0x1000" : "0x0", build.set.bootloader},
                            {"0x8000", build.set.partition},
                            {"0xe000", build.set.boot_app0},
                            {"0x10000", build.set.app}}));
        EXPECT_TRUE(sim_.boots(kPort).first) << sim_.boots(kPort).second.toStdString();

        // Again on the same board: the key is recognised, nothing is burned.
        const qsizetype before = steps().size();
        log_.lines.clear();
        EXPECT_EQ(flash_encrypt_on_device(kPort, build.set, key_file, {}, "", options(c.chip)), 4)
            << log_.dump();
        EXPECT_FALSE(steps().mid(before).join(' ').contains("burn"))
            << steps().join(", ").toStdString();
        EXPECT_TRUE(log_.contains("OK: Flash encryption key is programmed in eFuse."));
        EXPECT_TRUE(sim_.boots(kPort).first);
    }
}

TEST_P(Flashing, OnChipCommandLineAtAnotherRateWarnsAboutNativeUsb) {
    sim_.create(kPort, "esp32s2");
    testing::ArduinoBuild build(tree_);
    EXPECT_EQ(flash_encrypt_on_device(kPort, build.set, key(), {}, "460800", options("esp32s2")),
              4);
    const FirmwareSet& s = build.set;
    EXPECT_EQ(last_run(),
              QStringList({"esptool", "--chip", "esp32s2", "-p", kPort, "--baud", "460800",
                           "--before", "default-reset", "--after", "hard-reset", "write-flash",
                           "--compress", "--flash-size", "detect", "--encrypt"}) +
                  image_args({{"0x1000", s.bootloader},
                              {"0x8000", s.partition},
                              {"0xe000", s.boot_app0},
                              {"0x10000", s.app}}));
    const qsizetype warning =
        log_.find("Using baud 460800. If you hit 'Cannot configure port' on native USB,");
    ASSERT_GE(warning, 0);
    EXPECT_EQ(log_.lines[warning + 1],
              "  set Flash baud back to 115200 (USB-OTG re-enumerates on baud change).");
    EXPECT_TRUE(
        log_.contains("Using Arduino-style flash: --compress --encrypt (live progress below)"));
    EXPECT_TRUE(log_.contains("Flashing with on-chip encryption (write-flash --encrypt)..."));
}

TEST_P(Flashing, PreEncryptedCopiesBootOnlyWithTheSameKey) {
    testing::ArduinoBuild build(tree_);
    const struct {
        int copy_key;
        bool boots;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy_key);
        sim_.control({"create", "--port", kPort, "--chip", "esp32s3", "--replace"});
        ASSERT_TRUE(burn_key_to_efuse(key(1), kPort, options("esp32s3")));
        ASSERT_EQ(encrypt_bins(key(c.copy_key), build.set, options("esp32s3")), 4);
        FlashOptions flash;  // encrypted copies
        EXPECT_EQ(flash_bins(kPort, build.set, flash, options("esp32s3")), 4);
        const FirmwareSet& s = build.set;
        EXPECT_EQ(last_run(),
                  QStringList({"esptool", "--chip", "esp32s3", "-p", kPort, "--baud", "115200",
                               "--before", "default-reset", "--after", "no-reset", "write-flash",
                               "--force", "--no-compress", "--flash-size", "detect"}) +
                      image_args({{"0x0", *encrypted_copy_name(s.bootloader)},
                                  {"0x8000", *encrypted_copy_name(s.partition)},
                                  {"0xe000", *encrypted_copy_name(s.boot_app0)},
                                  {"0x10000", *encrypted_copy_name(s.app)}}));
        EXPECT_EQ(sim_.boots(kPort).first, c.boots) << sim_.boots(kPort).second.toStdString();
    }
}

TEST_P(Flashing, CopiesFlashedBeforeTheKeyIsBurnedAreAWarningNotAnError) {
    sim_.create(kPort, "esp32s3");
    testing::ArduinoBuild build(tree_);
    ASSERT_EQ(encrypt_bins(key(), build.set, options("esp32s3")), 4);
    EXPECT_EQ(flash_bins(kPort, build.set, FlashOptions{}, options("esp32s3")), 4);
    EXPECT_GE(log_.find("WARNING: Flash encryption is not enabled on this chip yet"), 0)
        << log_.dump();
    EXPECT_FALSE(sim_.boots(kPort).first);
    // Burning the same key later completes the production order.
    ASSERT_TRUE(burn_key_to_efuse(key(), kPort, options("esp32s3")));
    EXPECT_TRUE(sim_.boots(kPort).first) << sim_.boots(kPort).second.toStdString();
}

TEST_P(Flashing, PlaintextIsRefusedOnAnEncryptedBoard) {
    sim_.create(kPort, "esp32s3");
    testing::ArduinoBuild build(tree_);
    ASSERT_EQ(flash_encrypt_on_device(kPort, build.set, key(), {}, "", options("esp32s3")), 4);
    const qsizetype runs = sim_.history(kPort).size();
    log_.lines.clear();
    EXPECT_EQ(flash_plaintext(kPort, build.set, "", options("esp32s3")), 0);
    EXPECT_TRUE(
        log_.lines.last().startsWith("ERROR: Flash encryption is enabled on this chip: "
                                     "plaintext firmware would not boot. Nothing was written."))
        << log_.dump();
    const auto after = sim_.history(kPort).mid(runs);
    ASSERT_EQ(after.size(), 1);
    EXPECT_TRUE(after.first().contains("get-security-info"));
    EXPECT_TRUE(sim_.boots(kPort).first);  // the encrypted firmware is still there
}

TEST_P(Flashing, ProtectionsAreBurnedOnlyAfterASuccessfulWrite) {
    testing::ArduinoBuild build(tree_);
    const QString key_file = key();
    const Protections both{true, true};

    // The full process: key burn without protections, offline copies, then
    // the on-chip encrypted write, and the protections as its last step.
    sim_.create(kPort, "esp32s3");
    ASSERT_TRUE(burn_key_to_efuse(key_file, kPort, options("esp32s3"), {}));
    ASSERT_EQ(encrypt_bins(key_file, build.set, options("esp32s3")), 4);
    EXPECT_EQ(flash_encrypt_on_device(kPort, build.set, key_file, both, "", options("esp32s3")), 4);
    EXPECT_EQ(steps(),
              (QStringList{"espefuse burn-key", "espefuse burn-efuse", "esptool get-security-info",
                           "esptool write-flash", "espefuse burn-efuse", "espefuse burn-efuse"}));
    const auto history = sim_.history(kPort);
    EXPECT_EQ(history[4].mid(history[4].indexOf("burn-efuse")),
              (QStringList{"burn-efuse", "HARD_DIS_JTAG", "1"}));
    EXPECT_EQ(history[5].mid(history[5].indexOf("burn-efuse")),
              (QStringList{"burn-efuse", "DIS_DOWNLOAD_MODE", "1"}));
    EXPECT_TRUE(sim_.show(kPort)["download_mode_disabled"].toBool());
    EXPECT_TRUE(sim_.boots(kPort).first);

    // "Flash & Encrypt" with the automatic key burn, and a write that dies:
    // no protection is burned and the board can still be flashed.
    sim_.control({"create", "--port", kPort, "--chip", "esp32s3", "--replace"});
    sim_.fault(kPort, "die-mid-write");
    log_.lines.clear();
    EXPECT_EQ(flash_encrypt_on_device(kPort, build.set, key_file, both, "", options("esp32s3")), 0);
    EXPECT_EQ(steps(), (QStringList{"esptool get-security-info", "espefuse burn-key",
                                    "espefuse burn-efuse", "esptool write-flash"}));
    EXPECT_TRUE(log_.contains(
        "WARNING: The flash did not succeed, so UART download mode was NOT disabled."));
    EXPECT_TRUE(log_.contains("WARNING: The flash did not succeed, so JTAG was NOT disabled."));
    sim_.fault(kPort, "none");
    EXPECT_FALSE(sim_.show(kPort)["download_mode_disabled"].toBool());
    EXPECT_EQ(flash_encrypt_on_device(kPort, build.set, key_file, {}, "", options("esp32s3")), 4);
    EXPECT_TRUE(sim_.boots(kPort).first);
}

TEST_P(Flashing, AKeyWithoutEncryptionSwitchedOnIsPointedOut) {
    sim_.create(kPort, "esp32s3");
    testing::ArduinoBuild build(tree_);
    // Only the first step of a key burn happened.
    const QString key_file = key();
    ASSERT_EQ(
        QProcess::execute(testing::test_python(),
                          {"-m", "espefuse", "--chip", "esp32s3", "-p", kPort, "--do-not-confirm",
                           "burn-key", "BLOCK_KEY0", key_file, "XTS_AES_128_KEY"}),
        0);
    EXPECT_EQ(flash_encrypt_on_device(kPort, build.set, key_file, {}, "", options("esp32s3")), 4);
    EXPECT_TRUE(
        log_.contains("WARNING: Flash encryption is not switched on (SPI_BOOT_CRYPT_CNT is "
                      "not set): firmware encrypted now will not boot until it is."))
        << log_.dump();
    EXPECT_FALSE(sim_.boots(kPort).first);
}

TEST_P(Flashing, NothingToWriteOrNoKeyStopsBeforeTheWrite) {
    sim_.create(kPort, "esp32s3");
    FlashOptions on_chip;
    on_chip.encrypt_on_device = true;
    on_chip.encrypted = true;  // on-chip wins
    EXPECT_EQ(flash_bins(kPort, FirmwareSet{}, on_chip, options("esp32s3")), 0);
    EXPECT_EQ(log_.lines, QStringList{"ERROR: No plaintext binaries found to flash"});
    EXPECT_TRUE(sim_.history(kPort).isEmpty());

    log_.lines.clear();
    EXPECT_EQ(flash_bins(kPort, FirmwareSet{}, FlashOptions{}, options("esp32s3")), 0);
    EXPECT_EQ(log_.lines, QStringList{"ERROR: No firmware files found to flash"});

    testing::ArduinoBuild build(tree_);
    log_.lines.clear();
    EXPECT_EQ(flash_bins(kPort, build.set, on_chip, options("esp32s3")), 0);  // no key file
    EXPECT_EQ(steps(), QStringList{"esptool get-security-info"});
    EXPECT_TRUE(log_.contains("ERROR: Cannot use on-chip encryption without a burned key."));

    // With a key, on-chip wins over `encrypted`: plain images with --encrypt.
    encrypt_bins(key(), build.set, options("esp32s3"));
    on_chip.key_file = key();
    EXPECT_EQ(flash_bins(kPort, build.set, on_chip, options("esp32s3")), 4);
    EXPECT_EQ(last_run().last(), build.set.app);
    EXPECT_TRUE(last_run().contains("--encrypt"));
}

TEST_P(Flashing, OnlyTheImagesThatExistAreWritten) {
    sim_.create(kPort, "esp32s2");
    testing::ArduinoBuild build(tree_);
    FirmwareSet partial{tree_.path("gone.bin"), build.set.partition, "", build.set.app};
    FlashOptions plain;
    plain.encrypted = false;
    plain.baud = "921600";
    EXPECT_EQ(flash_bins(kPort, partial, plain, options("")), 2);
    EXPECT_EQ(last_run().mid(last_run().indexOf("detect") + 1),
              (QStringList{"0x8000", build.set.partition, "0x10000", build.set.app}));
    EXPECT_EQ(last_run().mid(1, 2), (QStringList{"--chip", "esp32s2"}));
    EXPECT_TRUE(last_run().join(' ').contains("--baud 921600"));
    EXPECT_GE(log_.find("Using baud 921600."), 0);
}

TEST_P(Flashing, CancelStopsAWriteAndItsProtections) {
    sim_.create(kPort, "esp32s3");
    testing::ArduinoBuild build(tree_);
    const QString key_file = key();
    ASSERT_TRUE(burn_key_to_efuse(key_file, kPort, options("esp32s3")));
    qputenv("SKARVEL_SIM_DELAY", "0.5");  // a slow write
    CancelToken cancel;
    EngineOptions o = options("esp32s3");
    o.cancel = &cancel;
    testing::CancelAfter canceller(cancel, 1500);
    const int written = flash_encrypt_on_device(kPort, build.set, key_file, {true, true}, "", o);
    canceller.join();
    qunsetenv("SKARVEL_SIM_DELAY");
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(log_.contains("ERROR: Cancelled")) << log_.dump();
    EXPECT_TRUE(log_.contains(
        "WARNING: The flash did not succeed, so UART download mode was NOT disabled."));
    EXPECT_FALSE(steps().join(' ').contains("burn-efuse DIS")) << steps().join(", ").toStdString();
    EXPECT_FALSE(sim_.show(kPort)["download_mode_disabled"].toBool());
}

TEST(FlashEstimate, MinutesFromTheImageSizes) {
    testing::TempTree tree;
    const QString four_mib = tree.write("big.bin", QByteArray(4 * 1024 * 1024, '\0'));
    const QList<FlashImage> big{{0x10000, four_mib, "Application"}};
    const QList<FlashImage> missing{{0x10000, tree.path("missing.bin"), "Application"}};
    EXPECT_EQ(_estimate_flash_minutes({}, false), 2);
    EXPECT_EQ(_estimate_flash_minutes({}, true), 4);
    EXPECT_EQ(_estimate_flash_minutes(missing, false), 2);
    EXPECT_EQ(_estimate_flash_minutes(big, false), 8);  // 469 s
    EXPECT_EQ(_estimate_flash_minutes(big, true), 16);  // 938 s
}

}  // namespace
}  // namespace skarvel
