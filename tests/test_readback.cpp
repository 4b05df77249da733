// Checking a key file against a board by reading its flash back, and an
// offline copy against the key file: what counts as "decrypts", and the
// four things a board's flash can hold, on three chip families.

#include <gtest/gtest.h>

#include <QFile>

#include "core/chip_profiles.h"
#include "core/constants.h"
#include "core/firmware/offline_encryption.h"
#include "core/proof/readback.h"
#include "core/tools/tool_run.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using Kind = ImageFacts::Kind;

// Cuts data to its first size bytes, or fills a shorter array up to size with 0xFF, the value of
// erased flash. For input of size or longer, the appended array is empty. A 4096-byte image thus
// becomes its first 128 bytes, the length of the raw samples below.
QByteArray unit(const QByteArray& data, int size = 128) {
    QByteArray head = data.left(size);
    head.append(QByteArray(size - head.size(), char(0xFF)));
    return head;
}

TEST(ReadbackClassify, MoreThanAMagicByteIsNeeded) {
    // Made for the same chip that classify_region is given in the loop, so a row fails on its chip
    // only where another one is named.
    const QByteArray image = unit(testing::app_image(4096, 1, "esp32s3"));
    // The first byte is the ESP image magic 0xE9 and the rest is filler, so this sample passes a
    // test of the magic byte and fails any further look at the header.
    QByteArray magic_only(128, '\x11');
    magic_only[0] = char(0xE9);
    QByteArray table = testing::partition_table_with_otadata();
    // One valid entry followed by 0xFF up to 3072 bytes, the length of a partition table. Tables
    // may be built without the closing MD5 entry, which is the case this sample covers.
    QByteArray table_without_md5 = testing::partition_entry(1, 2, 0x9000, 0x5000, "nvs");
    table_without_md5.append(QByteArray(3072 - table_without_md5.size(), char(0xFF)));
    QByteArray noise(128, '\0');
    // Stands in for ciphertext. The factor 37 is odd, so all 128 values differ modulo 256: 5, 42,
    // 79 and so on, with i = 7 giving 264, stored as 8. The first byte is neither the image magic
    // nor the start of a table entry, so the sample cannot pass as plaintext.
    for (int i = 0; i < noise.size(); ++i) {
        noise[i] = char(i * 37 + 5);
    }
    // Each row pairs the raw flash bytes with their decryption, where nullopt means there is none.
    // A table without MD5 counts as plaintext when found raw, but as foreign when it comes out of
    // a decryption, which needs stronger proof. The table rows repeat the noise 24 times because
    // 24 * 128 = 3072.
    const struct {
        const char* name;
        Kind kind;
        QByteArray raw;
        std::optional<QByteArray> decrypted;
        RegionContent content;
    } cases[] = {
        {"erased", Kind::Bootloader, QByteArray(128, char(0xFF)), std::nullopt,
         RegionContent::Erased},
        {"plaintext image for the chip", Kind::Application, image, std::nullopt,
         RegionContent::Plaintext},
        {"plaintext table with its MD5", Kind::PartitionTable, table, std::nullopt,
         RegionContent::Plaintext},
        {"plaintext table made without an MD5 entry", Kind::PartitionTable, table_without_md5,
         std::nullopt, RegionContent::Plaintext},
        {"ciphertext that decrypts to the image", Kind::Bootloader, noise, image,
         RegionContent::Decrypts},
        {"ciphertext that decrypts to the table", Kind::PartitionTable, noise.repeated(24), table,
         RegionContent::Decrypts},
        {"decrypts to the magic byte only", Kind::Application, noise, magic_only,
         RegionContent::Foreign},
        {"decrypts to an image for another chip", Kind::Application, noise,
         unit(testing::app_image(4096, 1, "esp32c3")), RegionContent::Foreign},
        {"decrypts to a table without its MD5 entry", Kind::PartitionTable, noise.repeated(24),
         table_without_md5, RegionContent::Foreign},
        {"not decrypted at all", Kind::Application, noise, std::nullopt, RegionContent::Foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_region(c.kind, c.raw, c.decrypted, "esp32s3"), c.content);
    }
}

// Starts from an all-erased board and changes one region at a time, so each expectation depends on
// the changes made before it. Index 0 has to be the bootloader and index 1 the partition table at
// 0x8000.
TEST(ReadbackClassify, WhatTheFlashHoldsInWords) {
    FlashCheck check;
    for (const auto& region : readback_regions("esp32s3")) {
        check.regions << RegionCheck{region.address, region.kind, RegionContent::Erased};
    }
    EXPECT_EQ(check.describe("k.bin"), "nothing (erased)");
    EXPECT_FALSE(check.key_matches());
    // One decrypting region among erased ones is enough for key_matches(), while
    // firmware_decrypts() asks for more.
    check.regions[0].content = RegionContent::Decrypts;
    EXPECT_TRUE(check.key_matches());
    EXPECT_FALSE(check.firmware_decrypts());  // a bootloader alone is no firmware
    // A single foreign region overrules the bootloader that still decrypts, and the description
    // names the region, its address and the key file.
    check.regions[1].content = RegionContent::Foreign;
    EXPECT_FALSE(check.key_matches());
    EXPECT_TRUE(check.foreign());
    EXPECT_TRUE(check.describe("k.bin").contains("the partition table at 0x8000: neither "
                                                 "plaintext nor decrypts with k.bin"))
        << check.describe("k.bin").toStdString();
    // The regions keep their contents here, yet a set failure takes precedence over them: the key
    // no longer matches and the description begins with "unknown".
    check.failure = "read-flash timed out";
    EXPECT_FALSE(check.key_matches());
    EXPECT_TRUE(check.describe("k.bin").startsWith("unknown"));
}

class Readback : public testing::BoardTest {
  protected:
    EngineOptions chip_options(const QString& chip) {
        EngineOptions o = options(chip);
        o.log_fn = {};
        return o;
    }

    // Writes the build's bootloader, table and application to the board,
    // encrypted by the chip with its burned key when `encrypt`.
    void write(const QString& port, const QString& chip, const FirmwareSet& set, bool encrypt) {
        // With no-reset the chip stays in its serial bootloader after writing, so it does not boot
        // the firmware just written.
        QStringList args{"--chip", chip, "-p", port, "--after", "no-reset", "write-flash"};
        if (encrypt) {
            args << "--encrypt";
        }
        // The bootloader's address depends on the chip: 0x1000 on the ESP32, 0x0 on the ESP32-S3
        // and ESP32-C6. The table and application go to the same place on each.
        args << hex_address(bootloader_addr(chip)) << set.bootloader << "0x8000" << set.partition
             << "0x10000" << set.app;
        const RunOutcome outcome = run_tool(ToolRun{Tool::Esptool, args}, chip_options(chip));
        // ASSERT_TRUE returns from the function it stands in, so write() has to return void, and a
        // failure here ends write() but not the test that called it.
        ASSERT_TRUE(outcome.success) << failure_text(outcome);
    }
};

SKARVEL_DEVELOPMENT_FORM(Readback);

// Takes one simulated board per chip through its states in a fixed order: erased, plaintext, then
// ciphertext made with key. The foreign case needs no further write, because the same ciphertext
// is checked against other.
TEST_P(Readback, PlaintextErasedDecryptingAndForeignFlashOnThreeChipFamilies) {
    const QString key = tree_.write("key.bin", testing::test_key(1));
    const QString other = tree_.write("other.bin", testing::test_key(2));
    for (const char* chip : {"esp32", "esp32s3", "esp32c6"}) {
        SCOPED_TRACE(chip);
        const QString port = QString("SIM-RB-") + chip;
        const testing::ArduinoBuild build(tree_, QString("build-") + chip, 2, chip);
        sim_.replace(port, chip);
        const FlashCheck erased = check_flash_key(port, key, chip_options(chip));
        ASSERT_TRUE(erased.read()) << erased.failure;
        EXPECT_EQ(erased.describe(key), "nothing (erased)");

        write(port, chip, build.set, false);
        const FlashCheck plain = check_flash_key(port, key, chip_options(chip));
        EXPECT_EQ(plain.describe(key), "plaintext firmware");
        // The key does not decrypt plaintext either, but readable firmware must not be reported as
        // foreign.
        EXPECT_FALSE(plain.foreign());

        // Burns the same key file that is checked below, so what the chip encrypts can be
        // decrypted offline with it. This has to come before the encrypted write.
        sim_.burn_state(port, "half-burned", key);
        // Only the ESP32 has this eFuse; the other two use XTS-AES. The value 0xF sets all four of
        // its bits.
        if (QLatin1String(chip) == QLatin1String("esp32")) {
            sim_.set_efuse(port, "FLASH_CRYPT_CONFIG", 0xF);  // encrypted writes need it
        }
        write(port, chip, build.set, true);
        const FlashCheck mine = check_flash_key(port, key, chip_options(chip));
        EXPECT_TRUE(mine.firmware_decrypts()) << mine.describe(key);
        EXPECT_TRUE(mine.key_matches());
        EXPECT_EQ(mine.describe(key), "firmware that decrypts with " + key);

        const FlashCheck theirs = check_flash_key(port, other, chip_options(chip));
        EXPECT_TRUE(theirs.foreign()) << theirs.describe(other);
        EXPECT_FALSE(theirs.key_matches());
        // Reading back never restarts the board, and never writes to it.
        for (const QStringList& run : sim_.history(port)) {
            // The history also holds the runs made by write(), so the flash reads are picked out
            // first.
            if (run.contains("read-flash")) {
                EXPECT_TRUE(run.contains("no-reset")) << run.join(' ').toStdString();
            }
        }
    }
}

// The eFuse is set before the check, so the read itself is refused. The result must then show both
// that nothing was read and why, through secure_download and the description.
TEST_P(Readback, SecureDownloadModeRefusesTheReadAndSaysSo) {
    const QString key = tree_.write("key.bin", testing::test_key(1));
    sim_.create("SIM-SDM", "esp32s3");
    sim_.set_efuse("SIM-SDM", "ENABLE_SECURITY_DOWNLOAD", 1);
    const FlashCheck check = check_flash_key("SIM-SDM", key, chip_options("esp32s3"));
    EXPECT_FALSE(check.read());
    EXPECT_TRUE(check.secure_download);
    EXPECT_TRUE(check.describe(key).contains("Secure Download Mode")) << check.describe(key);
}

TEST_P(Readback, ACopyMustDecryptWithTheKeyAtItsAddress) {
    const QString key = tree_.write("key.bin", testing::test_key(1));
    const QString other = tree_.write("other.bin", testing::test_key(2));
    // The two chips cover both flash encryption schemes: the ESP32's own and the XTS-AES used by
    // the ESP32-C3.
    for (const char* chip : {"esp32", "esp32c3"}) {
        SCOPED_TRACE(chip);
        const testing::ArduinoBuild build(tree_, QString("copies-") + chip, 4, chip);
        const EngineOptions o = chip_options(chip);
        const auto app = encrypt_file(key, build.set.app, ADDR_APP, o);
        const auto table = encrypt_file(key, build.set.partition, ADDR_PARTITION, o);
        // Same key and plaintext as app but another address. The address enters the encryption, so
        // these bytes do not decrypt at ADDR_APP. Naming the output keeps this copy and the
        // foreign one apart from app.
        const auto moved = encrypt_file(key, build.set.app, 0x20000, o,
                                        tree_.path(QString("copies-") + chip + "/moved.enc.bin"));
        const auto foreign = encrypt_file(other, build.set.app, ADDR_APP, o,
                                          tree_.path(QString("copies-") + chip + "/foreign.enc.bin"));
        // The results are dereferenced from here on, so a failed encryption has to end the test.
        ASSERT_TRUE(app && table && moved && foreign);

        EXPECT_EQ(copy_key_problem({ADDR_APP, *app, "Application"}, Kind::Application, key, o), "");
        EXPECT_EQ(copy_key_problem({ADDR_PARTITION, *table, "Partition"}, Kind::PartitionTable,
                                   key, o),
                  "");
        // The copy and its address are right and only the key differs, so the message must name
        // the copy's path and blame the key.
        const QString wrong_key =
            copy_key_problem({ADDR_APP, *app, "Application"}, Kind::Application, other, o);
        EXPECT_TRUE(wrong_key.contains(*app)) << wrong_key;
        EXPECT_TRUE(wrong_key.contains("made with another key")) << wrong_key;
        EXPECT_NE(copy_key_problem({ADDR_APP, *moved, "Application"}, Kind::Application, key, o),
                  "");
        EXPECT_NE(copy_key_problem({ADDR_APP, *foreign, "Application"}, Kind::Application, key, o),
                  "");
        // The application rebuilt since: the copy is right for its key and
        // address, and out of date.
        {
            // WriteOnly truncates the old application. The inner scope destroys the QFile, which
            // flushes and closes it before copy_key_problem reads the new content.
            QFile rebuilt(build.set.app);
            ASSERT_TRUE(rebuilt.open(QIODevice::WriteOnly));
            rebuilt.write(testing::app_image(4096, 9, chip));
        }
        const QString stale =
            copy_key_problem({ADDR_APP, *app, "Application"}, Kind::Application, key, o);
        EXPECT_TRUE(stale.contains("is out of date")) << stale;
        // Without the plaintext beside it, the copy is judged by what it decrypts to.
        ASSERT_TRUE(QFile::remove(build.set.app));
        // The copy that was just out of date passes again, since no plaintext is left to compare
        // it with. The other key is still caught, as its decryption gives no valid image.
        EXPECT_EQ(copy_key_problem({ADDR_APP, *app, "Application"}, Kind::Application, key, o), "");
        EXPECT_NE(copy_key_problem({ADDR_APP, *app, "Application"}, Kind::Application, other, o),
                  "");
    }
}

}  // namespace
}  // namespace skarvel
