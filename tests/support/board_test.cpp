#include "tests/support/board_test.h"

#include "tests/support/sim_installs.h"

#include <QCryptographicHash>

#include "core/firmware/image_check.h"

namespace skarvel::testing {

std::string launch_form_name(const ::testing::TestParamInfo<LaunchForm>& info) {
    return info.param == LaunchForm::Development ? "Development" : "Installed";
}

// The configuration is saved before the body can change it, and the destructor puts it back.
// Development changes nothing, so it relies on the configuration already in force.
ScopedLaunchForm::ScopedLaunchForm(LaunchForm form) : saved_(launch_config()) {
    if (form == LaunchForm::Installed) {
        const QString prefix = QStringLiteral(SKARVEL_SIM_PREFIX);
        set_launch_config({true, prefix + "/share/skarvel", prefix + "/bin/skarvel"});
    }
}

ScopedLaunchForm::~ScopedLaunchForm() {
    set_launch_config(saved_);
}

qsizetype Log::find(const QString& text) const {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].contains(text)) {
            return i;
        }
    }
    return -1;
}

// `size` must be at least 14, as the header bytes are written unchecked. The i >> 8 term keeps
// 256-byte blocks from repeating: with seed 1, byte 4 is 59 and byte 260 is 60.
QByteArray app_image(int size, int seed, const QString& chip) {
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        image[i] = char((seed * 31 + i * 7 + (i >> 8)) & 0xff);
    }
    image[0] = char(0xE9);
    image[1] = 4;  // segments
    image[2] = 2;  // SPI mode DIO
    image[3] = 0x20;  // 4 MB flash
    const quint16 id = image_chip_id(chip);
    image[12] = char(id & 0xff);
    image[13] = char(id >> 8);
    return image;
}

OperationParams operation_params(const QString& port, const QString& chip, const QString& key,
                                 const FirmwareSet& build) {
    OperationParams params;
    params.port = port;
    params.chip = chip;
    params.key_file = key;
    params.bootloader = build.bootloader;
    params.partition = build.partition;
    params.boot_app0 = build.boot_app0;
    params.app = build.app;
    params.baud = QStringLiteral("115200");
    // The first boot is watched only where a test serves the board's
    // pseudo-terminal (a simulated port name is no device to open).
    params.boot_watch = false;
    return params;
}

// Numbers are stored low byte first: offset 0xE000 becomes 00 E0 00 00. A label is cut at 16
// bytes, and one that long has no closing zero; bytes 28-31 stay zero.
QByteArray partition_entry(quint8 type, quint8 subtype, quint32 offset, quint32 size,
                           const QByteArray& label, quint16 magic) {
    QByteArray entry(32, '\0');
    entry[0] = char(magic & 0xff);
    entry[1] = char(magic >> 8);
    entry[2] = char(type);
    entry[3] = char(subtype);
    for (int i = 0; i < 4; ++i) {
        entry[4 + i] = char((offset >> (8 * i)) & 0xff);
        entry[8 + i] = char((size >> (8 * i)) & 0xff);
    }
    for (int i = 0; i < label.size() && i < 16; ++i) {
        entry[12 + i] = label[i];
    }
    return entry;
}

QByteArray partition_table_with_otadata() {
    QByteArray table = partition_entry(1, 2, 0x9000, 0x5000, "nvs") +
                       partition_entry(1, 0, 0xE000, 0x2000, "otadata") +
                       partition_entry(0, 0x10, 0x10000, 0x140000, "app0");
    // The MD5 entry the build tools append: 0xEBEB, 14 bytes of 0xFF, the digest.
    const QByteArray digest = QCryptographicHash::hash(table, QCryptographicHash::Md5);
    // The digest covers the three entries only (96 bytes), so it is taken before this row is
    // added. The row is 2 + 14 + 16 = 32 bytes, as long as an entry, and padding then fills the
    // table from 128 to 3072 bytes.
    table += QByteArray("\xEB\xEB", 2) + QByteArray(14, char(0xFF)) + digest;
    table.append(QByteArray(3072 - table.size(), char(0xFF)));
    return table;
}

// Both multipliers are odd, so the 32 bytes of a key all differ, and two seeds give different keys
// unless they are a multiple of 256 apart. Seed 1 starts 54, 65.
QByteArray test_key(int seed) {
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i) {
        key[i] = char((seed * 53 + i * 11 + 1) & 0xff);
    }
    return key;
}

QString old_tool_folder(const TempTree& tree) {
    SimTools tools;
    tools.version = QStringLiteral("4.2.1");
    return write_sim_packages(tree.path("old-tools"), tools);
}

ArduinoBuild::ArduinoBuild(const TempTree& tree, const QString& folder, int seed,
                           const QString& chip) {
    set.bootloader =
        tree.write(folder + "/Sketch.ino.bootloader.bin", app_image(16384, seed, chip));
    set.partition =
        tree.write(folder + "/Sketch.ino.partitions.bin", partition_table_with_otadata());
    QByteArray otadata(8192, char(0xFF));
    // The explicit length keeps the three zero bytes, which would otherwise end the string after
    // 01. The 8192 bytes match the 0x2000 of the otadata entry.
    otadata.replace(0, 4, QByteArray("\x01\x00\x00\x00", 4));
    set.boot_app0 = tree.write(folder + "/boot_app0.bin", otadata);
    // With seed + 1 the application's data differs from the bootloader's. Builds with neighbouring
    // seeds overlap, though: for one chip, the bootloader of seed 2 equals the first 16384 bytes
    // of seed 1's application.
    set.app = tree.write(folder + "/Sketch.ino.bin", app_image(65536, seed + 1, chip));
}

}  // namespace skarvel::testing
