// Bad inputs met by the pre-flight, for each operation that can burn: each
// refused with its reason, and the board exactly as it was (nothing burned,
// nothing written), no key made.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <functional>

#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"

namespace skarvel {
namespace {

using testing::BoardTest;

const QString kPort = QStringLiteral("SIM-PREFLIGHT");

class Preflight : public BoardTest {};

SKARVEL_DEVELOPMENT_FORM(Preflight);

TEST_P(Preflight, ABadInputBurnsAndWritesNothing) {
    const testing::ArduinoBuild build(tree_);
    const QString key = tree_.write("key.bin", testing::test_key(1));
    const QString old_tools = testing::old_tool_folder(tree_);
    const auto image = [this](const char* name, const QByteArray& data) {
        return tree_.write(QString("bad/%1").arg(name), data);
    };
    const struct {
        const char* name;
        const char* operation;
        std::function<void(OperationParams&)> change;
        QString says;
    } cases[] = {
        {"an empty application", "full",
         [&](OperationParams& p) { p.app = image("empty.bin", ""); }, "is empty"},
        {"a garbage partition table", "full",
         [&](OperationParams& p) { p.partition = image("table.bin", QByteArray(3072, 'x')); },
         "is not a partition table"},
        {"an application larger than its partition", "encrypt_flash",
         [&](OperationParams& p) {
             p.app = image("big.bin", testing::app_image(0x140000 + 64, 2));
         },
         "is larger than its partition app0"},
        {"an application for another chip", "encrypt_flash",
         [&](OperationParams& p) { p.app = image("c3.bin", testing::app_image(4096, 2, "esp32c3")); },
         "is an image for ESP32-C3, not for ESP32-S3"},
        {"a bootloader over the partition table", "full",
         [&](OperationParams& p) { p.bootloader = image("boot.bin", testing::app_image(0x9000, 1)); },
         "overlaps Partition"},
        {"a baud rate that is no number", "encrypt_flash",
         [](OperationParams& p) { p.baud = "abc"; },
         "The baud rate \"abc\" is not a positive whole number"},
        {"a tool folder that does not exist", "burn_key",
         [&](OperationParams& p) { p.espefuse_path = tree_.path("gone"); }, "does not exist"},
        {"esptool 4", "full", [&](OperationParams& p) { p.esptool_path = old_tools; },
         "esptool 4.2.1 is older than 4.5"},
        {"a 16-byte key", "burn_key",
         [&](OperationParams& p) { p.key_file = tree_.write("short.bin", QByteArray(16, 'k')); },
         "is 16 bytes long, not 32"},
        {"an all-zero key", "encrypt_flash",
         [&](OperationParams& p) { p.key_file = tree_.write("zero.bin", QByteArray(32, '\0')); },
         "is all 0x00 bytes"},
        {"a key of equal halves", "full",
         [&](OperationParams& p) {
             p.key_file = tree_.write("twin.bin", QByteArray("0123456789abcdef").repeated(2));
         },
         "has two equal halves"},
        {"a key path with no file, without asking for a new key", "full",
         [&](OperationParams& p) { p.key_file = tree_.path("keyy.bin"); },
         "A new key is made there only when asked for"},
        {"no port", "burn_key", [](OperationParams& p) { p.port.clear(); },
         "Please select a serial port"},
        {"an encrypted copy that is a symbolic link", "full",
         [&](OperationParams& p) {
             QFile::link(tree_.write("elsewhere.bin", "x"), *encrypted_copy_name(p.app));
         },
         "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.replace(kPort, "esp32s3");
        QFile::remove(*encrypted_copy_name(build.set.app));
        OperationParams params = testing::operation_params(kPort, "esp32s3", key, build.set);
        c.change(params);
        const OperationResult result = run(c.operation, params);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.contains(c.says)) << result.message.toStdString();
        for (const QStringList& run : sim_.history(kPort)) {
            EXPECT_FALSE(run.contains("write-flash")) << run.join(' ').toStdString();
            EXPECT_FALSE(run.contains("burn-key") || run.contains("burn-efuse"))
                << run.join(' ').toStdString();
        }
        const QJsonObject board = sim_.show(kPort);
        EXPECT_FALSE(board["key_programmed"].toBool());
        EXPECT_EQ(board["efuses"].toObject()["SPI_BOOT_CRYPT_CNT"].toInt(), 0);
        EXPECT_FALSE(QFileInfo::exists(tree_.path("keyy.bin")));
    }
}

}  // namespace
}  // namespace skarvel
