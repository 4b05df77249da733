// Offline encryption: espsecure's argument lists per scheme, the copies'
// names, the run form by size, and what is refused.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "core/cancel_token.h"
#include "core/offline_encryption.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

class OfflineEncryption : public BoardTest {
  protected:
    QString key() { return tree_.write("key.bin", testing::test_key(1)); }
};

SKARVEL_BOTH_LAUNCH_FORMS(OfflineEncryption);

TEST_P(OfflineEncryption, EveryImageAtItsAddressWithTheChipsScheme) {
    testing::ArduinoBuild build(tree_);
    const QString key_file = key();
    const struct {
        const char* chip;
        QStringList scheme;
        const char* bootloader;
    } cases[] = {
        {"esp32s2", {"--aes-xts"}, "0x1000"}, {"esp32s3", {"--aes-xts"}, "0x0"},
        {"esp32p4", {"--aes-xts"}, "0x2000"}, {"esp32", {"--flash-crypt-conf", "0xf"}, "0x1000"},
        {"", {"--aes-xts"}, "0x1000"},  // the default chip
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        const qsizetype before = sim_.offline_history().size();
        log_.lines.clear();
        EXPECT_EQ(encrypt_bins(key_file, build.set, options(c.chip)), 4);

        // OTA data (0xe000) comes before the application, whatever the
        // parameter order says.
        const struct {
            QString path;
            QString address;
            QString name;
        } images[] = {{build.set.bootloader, c.bootloader, "Bootloader"},
                      {build.set.partition, "0x8000", "Partition Table"},
                      {build.set.boot_app0, "0xe000", "OTA data (boot_app0)"},
                      {build.set.app, "0x10000", "Application"}};
        const auto runs = sim_.offline_history().mid(before);
        ASSERT_EQ(runs.size(), 4);
        for (int i = 0; i < 4; ++i) {
            const QString copy = *encrypted_copy_name(images[i].path);
            const QStringList expected =
                QStringList{"espsecure", "encrypt-flash-data", "--keyfile", key_file,
                            "--address", images[i].address,    "--output",  copy} +
                c.scheme + QStringList{images[i].path};
            EXPECT_EQ(runs[i], expected);
            EXPECT_TRUE(QFileInfo(copy).isFile());
            const qsizetype at = log_.find("Encrypting " + images[i].name + ":");
            ASSERT_GE(at, 1) << log_.dump();
            EXPECT_EQ(log_.lines[at - 1], "");
            EXPECT_EQ(log_.lines.mid(at + 1, 3),
                      (QStringList{"  Input:  " + images[i].path, "  Output: " + copy,
                                   "  Address: " + images[i].address}));
            EXPECT_TRUE(log_.contains("  -> Created: " + copy));
        }
    }
}

TEST_P(OfflineEncryption, SkippedImagesLogNothing) {
    testing::ArduinoBuild build(tree_);
    FirmwareSet only_app;
    only_app.app = build.set.app;
    EXPECT_EQ(encrypt_bins(key(), only_app, options("esp32s3")), 1);
    EXPECT_EQ(log_.lines.mid(0, 2), (QStringList{"", "Encrypting Application:"}));
    log_.lines.clear();
    EXPECT_EQ(encrypt_bins(key(), FirmwareSet{}, options("esp32s3")), 0);
    EXPECT_TRUE(log_.lines.isEmpty());
}

TEST_P(OfflineEncryption, MissingKeyOrInputRunsNothing) {
    testing::ArduinoBuild build(tree_);
    const QString no_key = tree_.path("no-key.bin");
    EXPECT_EQ(encrypt_bins(no_key, build.set, options("esp32s3")), 0);
    EXPECT_EQ(log_.lines.count("ERROR: Key not found: " + no_key), 4);
    EXPECT_EQ(log_.find("Input:"), -1);

    log_.lines.clear();
    EXPECT_FALSE(encrypt_file(key(), tree_.path("gone.bin"), 0x10000, options("esp32s3")));
    EXPECT_EQ(log_.lines, QStringList{"WARNING: File not found: " + tree_.path("gone.bin")});
    EXPECT_TRUE(sim_.offline_history().isEmpty());
}

TEST_P(OfflineEncryption, ACopyNeverOverwritesItsInput) {
    const QByteArray image = testing::app_image(4096, 3);
    const QString hex = tree_.write("firmware.hex", image);
    EXPECT_FALSE(encrypt_file(key(), hex, 0x10000, options("esp32s3")));
    EXPECT_TRUE(log_.lines.last().startsWith("ERROR: Cannot encrypt " + hex +
                                             ": the file name "
                                             "must end in .bin"))
        << log_.dump();
    const QString bin = tree_.write("app.bin", image);
    EXPECT_FALSE(encrypt_file(key(), bin, 0x10000, options("esp32s3"), bin));
    QFile in(hex), same(bin);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && same.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), image);
    EXPECT_EQ(same.readAll(), image);
    EXPECT_TRUE(sim_.offline_history().isEmpty());
}

TEST_P(OfflineEncryption, LargeInputsRunStreamedSmallOnesCaptured) {
    // Both runs fail, so the runner's way of reporting shows the run form:
    // captured runs prefix the tool's standard error, streamed runs add the
    // exit code line.
    const QString at_limit = tree_.write("at_limit.bin", QByteArray(524288, 'x'));
    EXPECT_FALSE(encrypt_file(key(), at_limit, 0x8, options("esp32s3")));  // address refused
    EXPECT_GE(log_.find("ERROR: A fatal error occurred: Address 0x8"), 0) << log_.dump();
    EXPECT_EQ(log_.find("exited with code"), -1);

    log_.lines.clear();
    const QString above = tree_.write("above.bin", QByteArray(524289, 'x'));  // not 16-aligned
    EXPECT_FALSE(encrypt_file(key(), above, 0x10000, options("esp32s3")));
    EXPECT_GE(
        log_.find("A fatal error occurred: Input data length (524289) must be a multiple of 16."),
        0);
    EXPECT_EQ(log_.lines.last(), "ERROR: esptool exited with code 2");
}

TEST(EncryptTimeout, GrowsWithTheFileAboveAFloor) {
    testing::TempTree tree;
    const struct {
        qint64 size;  // -1: no file
        int seconds;
    } cases[] = {{-1, 300},     {0, 300},       {720000, 300},
                 {724000, 301}, {1048576, 382}, {4194304, 1168}};
    for (const auto& c : cases) {
        QString path = tree.path("missing.bin");
        if (c.size >= 0) {
            path = tree.write(QString("f%1.bin").arg(c.size), QByteArray(c.size, '\0'));
        }
        EXPECT_EQ(_encrypt_timeout_seconds(path), c.seconds) << c.size;
    }
}

TEST_P(OfflineEncryption, CancelStopsBeforeTheNextImage) {
    testing::ArduinoBuild build(tree_);
    CancelToken cancel;
    cancel.request();
    EngineOptions o = options("esp32s3");
    o.cancel = &cancel;
    EXPECT_EQ(encrypt_bins(key(), build.set, o), 0);
    EXPECT_EQ(log_.lines, QStringList{"ERROR: Cancelled: Bootloader and the images after it were "
                                      "not encrypted."});
    EXPECT_TRUE(sim_.offline_history().isEmpty());
}

}  // namespace
}  // namespace skarvel
