// Offline encryption: espsecure's argument lists per scheme, the copies'
// names, the run form by size, and what is refused.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/cancel_token.h"
#include "core/firmware/offline_encryption.h"
#include "core/tools/tool_workspace.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

// Fixture for the tests that need a simulated board. key() writes the same key to the same name at
// each call, so a test may call it more than once and still encrypt under one key.
class OfflineEncryption : public BoardTest {
  protected:
    QString key() { return tree_.write("key.bin", testing::test_key(1)); }
};

SKARVEL_DEVELOPMENT_FORM(OfflineEncryption);

TEST_P(OfflineEncryption, EveryImageAtItsAddressWithTheChipsScheme) {
    const QString key_file = key();
    // The scheme and the bootloader address both depend on the chip: esp32 alone takes
    // --flash-crypt-conf, and the bootloader goes to 0x0, 0x1000 or 0x2000. The other three
    // addresses are the same for each row, so they stand in the images table below.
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
        // The build needs a real chip name, but the run below gets c.chip as it stands. The last
        // row therefore proves that an empty chip is handled as esp32s2: same scheme, bootloader
        // at 0x1000.
        const QString chip = QString(c.chip).isEmpty() ? QString("esp32s2") : QString(c.chip);
        const testing::ArduinoBuild build(tree_, "build-" + chip, 1, chip);
        // The simulator's history grows over the cases. Its length before the run lets mid(before)
        // pick out the commands of this case alone.
        const qsizetype before = sim_.offline_history().size();
        const OperationResult result =
            run("encrypt", testing::operation_params({}, c.chip, key_file, build.set));
        ASSERT_TRUE(result.success) << log_.dump();
        EXPECT_EQ(result.message, "Encrypted 4 file(s)");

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
        QList<QStringList> runs;
        // The first item of a run names the tool. Runs of other tools may be in the history too
        // and are passed over, so only the encryptions are counted and compared.
        for (const QStringList& run : sim_.offline_history().mid(before)) {
            if (run.first() == "espsecure") {
                runs << run;
            }
        }
        // An assertion and not an expectation, because the loop below indexes runs[0] to runs[3].
        ASSERT_EQ(runs.size(), 4);
        for (int i = 0; i < 4; ++i) {
            const QString copy = *encrypted_copy_name(images[i].path);
            // The whole argument list is compared, so order counts: the scheme comes after
            // --output and the input is last. The tool writes to the name ending in .partial; the
            // checks below then want the final name present and the .partial name gone, so a
            // half-written file never bears the final name.
            const QStringList expected =
                QStringList{"espsecure", "encrypt-flash-data", "--keyfile", key_file,
                            "--address", images[i].address,    "--output",  copy + ".partial"} +
                c.scheme + QStringList{images[i].path};
            EXPECT_EQ(runs[i], expected);
            EXPECT_TRUE(QFileInfo(copy).isFile());
            EXPECT_FALSE(QFileInfo::exists(copy + ".partial"));
            // find gives the index of the line, or -1. At least 1 is asked for because the line
            // before the heading is read next and has to be blank.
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

TEST_P(OfflineEncryption, AnImageOfPartBlocksIsPaddedAsTheChipPadsIt) {
    // Written on the chip, an image is padded with 0xFF to whole encryption
    // blocks first; the copy must hold exactly the same bytes.
    const QString key_file = key();
    for (const char* chip : {"esp32s3", "esp32"}) {
        SCOPED_TRACE(chip);
        const QByteArray image = testing::app_image(4100, 3, chip);
        const QString app = tree_.write(QString("odd-%1.bin").arg(chip), image);
        const auto copy = encrypt_file(key_file, app, 0x10000, options(chip));
        ASSERT_TRUE(copy) << log_.dump();
        // 4100 bytes leave 4 in the last block. The esp32 case fills up to 32-byte blocks, 4100 +
        // 28 = 4128 = 129 * 32; the other to 16-byte blocks, 4100 + 12 = 4112 = 257 * 16.
        QByteArray padded = image + QByteArray(QString(chip) == "esp32" ? 28 : 12, char(0xFF));
        const QString reference = tree_.write(QString("padded-%1.bin").arg(chip), padded);
        // Same key and same address as for the unpadded image: the ciphertext depends on both, so
        // the two copies can only be equal if the padding is the one difference and was added
        // alike.
        const auto expected = encrypt_file(key_file, reference, 0x10000, options(chip));
        ASSERT_TRUE(expected);
        QFile a(*copy), b(*expected);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        EXPECT_EQ(a.readAll(), b.readAll());
    }
}

// The image whose copy fails: the application (large, encrypted in a start
// of espsecure of its own) or the bootloader (small, encrypted with the
// others in one start): either way only its copy fails, and its old copy
// goes.
TEST_P(OfflineEncryption, AFailedImageFailsTheRunAndLeavesNoStaleCopy) {
    const testing::ArduinoBuild build(tree_);
    const OperationParams params = testing::operation_params({}, "esp32s3", key(), build.set);
    for (const auto& [failing, kept] : {std::pair{build.set.app, build.set.bootloader},
                                        std::pair{build.set.bootloader, build.set.app}}) {
        SCOPED_TRACE(failing.toStdString());
        ASSERT_TRUE(run("encrypt", params).success) << log_.dump();
        // The image's temporary copy cannot be written this time.
        const QString failing_copy = *encrypted_copy_name(failing);
        const QString blocked = tree_.mkdir(QFileInfo(failing_copy).fileName().prepend("build/") +
                                            ".partial");
        const OperationResult result = run("encrypt", params);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.startsWith("Encrypted 3 of 4 file(s): " + failing +
                                              " was not encrypted"))
            << result.message.toStdString();
        // The old copy no longer matches its image: gone, so that no later
        // flash can write it.
        EXPECT_FALSE(QFileInfo::exists(failing_copy));
        EXPECT_TRUE(log_.contains("  Removed the old copy " + failing_copy +
                                  ": it no longer matches."));
        EXPECT_TRUE(QFileInfo(*encrypted_copy_name(kept)).isFile());
        QDir(blocked).removeRecursively();
    }
}

TEST_P(OfflineEncryption, AMissingOrUnusableKeyOrImageRunsNothing) {
    const testing::ArduinoBuild build(tree_);
    // Each row has one fault, and message is a part of the text expected for it. The key of equal
    // halves is 2 * 16 = 32 bytes long, so it gets past the length rule and is refused for its
    // halves only.
    const struct {
        const char* name;
        QString key;
        QString app;
        const char* message;
    } cases[] = {
        {"no key", tree_.path("no-key.bin"), build.set.app, "Key not found: "},
        {"a short key", tree_.write("short.bin", QByteArray(16, 'k')), build.set.app,
         "is 16 bytes long, not 32"},
        {"a key of equal halves",
         tree_.write("twin.bin", QByteArray("0123456789abcdef").repeated(2)), build.set.app,
         "has two equal halves"},
        {"an all-zero key", tree_.write("zero.bin", QByteArray(32, '\0')), build.set.app,
         "is all 0x00 bytes"},
        {"a missing image", key(), tree_.path("gone.bin"), "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationParams params = testing::operation_params({}, "esp32s3", c.key, build.set);
        // Only the last row changes anything here; the others carry the build's own application.
        params.app = c.app;
        const OperationResult result = run("encrypt", params);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(c.message)) << result.message.toStdString();
        // Other tools may have been run to look at the inputs; what must be absent is an espsecure
        // run, in this case or an earlier one.
        for (const QStringList& run : sim_.offline_history()) {
            EXPECT_NE(run.first(), "espsecure");
        }
    }
}

TEST_P(OfflineEncryption, ACopyNeverOverwritesItsInput) {
    const QByteArray image = testing::app_image(4096, 3);
    const QString hex = tree_.write("firmware.hex", image);
    // No copy name can be derived from a name that does not end in .bin, so the file is refused.
    // The second call below reaches the same danger another way, by naming the input itself as the
    // output.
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
    // An empty history shows that both calls were refused before any tool was started, not that a
    // tool failed and left the files alone.
    EXPECT_TRUE(sim_.offline_history().isEmpty());
}

TEST_P(OfflineEncryption, LargeInputsRunStreamedSmallOnesCaptured) {
    // Both runs fail on their address, so the runner's way of reporting
    // shows the run form: captured runs prefix the tool's standard error,
    // streamed runs add the exit code line.
    const QString at_limit = tree_.write("at_limit.bin", QByteArray(524288, 'x'));
    EXPECT_FALSE(encrypt_file(key(), at_limit, 0x8, options("esp32s3")));
    EXPECT_GE(log_.find("ERROR: A fatal error occurred: Address 0x8"), 0) << log_.dump();
    EXPECT_EQ(log_.find("exited with code"), -1);

    // Without this the error line of the first run would still be in the log and satisfy the find
    // below.
    log_.lines.clear();
    const QString above = tree_.write("above.bin", QByteArray(524304, 'x'));
    EXPECT_FALSE(encrypt_file(key(), above, 0x8, options("esp32s3")));
    EXPECT_GE(log_.find("A fatal error occurred: Address 0x8"), 0);
    EXPECT_TRUE(log_.contains("ERROR: esptool exited with code 2")) << log_.dump();
}

TEST(EncryptTimeout, GrowsWithTheFileAboveAFloor) {
    testing::TempTree tree;
    // The expected values fit 120 s plus one second per 4000 bytes, rounded down, and never under
    // 300. So 720000 gives 120 + 180 = 300, 724000 gives 301, and 1048576 gives 120 + 262 = 382. A
    // missing file gets the floor.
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

TEST_P(OfflineEncryption, ACancelledRunEncryptsNothingFurther) {
    const testing::ArduinoBuild build(tree_);
    CancelToken cancel;
    // Requested before the run starts, so the operation meets a token that is already set and has
    // to stop before its first encryption.
    cancel.request();
    const OperationResult result =
        run("encrypt", testing::operation_params({}, "esp32s3", key(), build.set), &cancel);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Cancelled \u2014 Encrypt Binaries did not finish");
    for (const QStringList& run : sim_.offline_history()) {
        EXPECT_NE(run.first(), "espsecure");
    }
}

// Cancelled after the first copy of a row made in one start of espsecure:
// the copies after it were encrypted with it, but their steps never came,
// so nothing of them is left beside the images or in scratch.
TEST_P(OfflineEncryption, ACancelAfterTheFirstCopyOfARowLeavesNoneOfTheRest) {
    const testing::ArduinoBuild build(tree_);
    CancelToken cancel;
    OperationContext context{[&](const QString& line) {
                                 log_.sink()(line);
                                 if (line.contains("-> Created: ")) {
                                     cancel.request();
                                 }
                             },
                             &cancel};
    const OperationResult result =
        run_operation("encrypt", testing::operation_params({}, "esp32s3", key(), build.set),
                      context);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(log_.lines.filter("-> Created: ").size(), 1) << log_.dump();
    const QStringList left = QDir(QFileInfo(build.set.app).absolutePath())
                                 .entryList({"*.enc.bin", "*.partial"}, QDir::Files);
    EXPECT_EQ(left, QStringList{QFileInfo(*encrypted_copy_name(build.set.bootloader)).fileName()});
    const QString scratch = QFileInfo(scratch_path(QStringLiteral("probe"))).absolutePath();
    EXPECT_TRUE(QDir(scratch).entryList({"*.padded"}, QDir::Files).isEmpty());
}

}  // namespace
}  // namespace skarvel
