#include "tests/support/partition_tables.h"

#include <QCryptographicHash>

#include "tests/support/board_test.h"

namespace skarvel::testing {

QByteArray partition_table(const QList<PartitionRow>& rows) {
    QByteArray table;
    for (const PartitionRow& row : rows) {
        QByteArray entry =
            partition_entry(row.type, row.subtype, row.offset, row.size, QByteArray(row.label));
        for (int i = 0; i < 4; ++i) {
            entry[28 + i] = char((row.flags >> (8 * i)) & 0xff);
        }
        table += entry;
    }
    const QByteArray digest = QCryptographicHash::hash(table, QCryptographicHash::Md5);
    table += QByteArray("\xEB\xEB", 2) + QByteArray(14, char(0xFF)) + digest;
    table.append(QByteArray(3072 - table.size(), char(0xFF)));
    return table;
}

namespace {

constexpr quint8 APP = 0, DATA = 1;
constexpr quint8 OTA_0 = 0x10, OTA_1 = 0x11, FACTORY = 0x00;
constexpr quint8 OTA = 0x00, PHY = 0x01, NVS = 0x02, COREDUMP = 0x03, FAT = 0x81,
                 SPIFFS = 0x82, LITTLEFS = 0x83;
constexpr quint32 ENCRYPTED = 1;

// The Arduino core's default 4 MB table, its storage partition as given.
QList<PartitionRow> arduino_default(PartitionRow storage, quint32 nvs_flags = 0) {
    return {{"nvs", DATA, NVS, 0x9000, 0x5000, nvs_flags},
            {"otadata", DATA, OTA, 0xE000, 0x2000},
            {"app0", APP, OTA_0, 0x10000, 0x140000},
            {"app1", APP, OTA_1, 0x150000, 0x140000},
            storage,
            {"coredump", DATA, COREDUMP, 0x3F0000, 0x10000}};
}

const QString kDefaultReadable = QStringLiteral(
    "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, spiffs at "
    "0x290000, coredump at 0x3f0000");

}  // namespace

QList<TableCase> table_cases() {
    return {
        {"default", arduino_default({"spiffs", DATA, SPIFFS, 0x290000, 0x160000}), true,
         kDefaultReadable, 0xE000, 0x10000, nullptr},
        {"default_ffat", arduino_default({"ffat", DATA, FAT, 0x290000, 0x160000}), true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, ffat at "
         "0x290000, coredump at 0x3f0000",
         0xE000, 0x10000, nullptr},
        {"no_ota",
         {{"nvs", DATA, NVS, 0x9000, 0x5000},
          {"otadata", DATA, OTA, 0xE000, 0x2000},
          {"app0", APP, OTA_0, 0x10000, 0x200000},
          {"spiffs", DATA, SPIFFS, 0x210000, 0x1E0000},
          {"coredump", DATA, COREDUMP, 0x3F0000, 0x10000}},
         true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, spiffs at "
         "0x210000, coredump at 0x3f0000",
         0xE000, 0x10000, nullptr},
        // A Zigbee table as one version of the core shipped it: 0xe000 and
        // 0x10000 lie inside nvs and before every app partition.
        {"otadata at 0x12000",
         {{"nvs", DATA, NVS, 0x9000, 0x9000},
          {"otadata", DATA, OTA, 0x12000, 0x2000},
          {"app0", APP, OTA_0, 0x20000, 0x180000},
          {"app1", APP, OTA_1, 0x1A0000, 0x180000},
          {"spiffs", DATA, SPIFFS, 0x320000, 0xB0000},
          {"zb_storage", DATA, FAT, 0x3D0000, 0x10000},
          {"zb_fct", DATA, FAT, 0x3E0000, 0x1000},
          {"coredump", DATA, COREDUMP, 0x3F0000, 0x10000}},
         true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, spiffs at "
         "0x320000, zb_storage (FAT files) at 0x3d0000, zb_fct (FAT files) at "
         "0x3e0000, coredump at 0x3f0000",
         0x12000, 0x20000, nullptr},
        {"encrypted nvs", arduino_default({"spiffs", DATA, SPIFFS, 0x290000, 0x160000}, ENCRYPTED),
         true, kDefaultReadable, 0xE000, 0x10000, "NVS cannot be read encrypted"},
        {"encrypted spiffs",
         arduino_default({"spiffs", DATA, SPIFFS, 0x290000, 0x160000, ENCRYPTED}), true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, coredump "
         "at 0x3f0000",
         0xE000, 0x10000, "SPIFFS does not mount on an encrypted partition"},
        {"encrypted fat", arduino_default({"ffat", DATA, FAT, 0x290000, 0x160000, ENCRYPTED}),
         true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, coredump "
         "at 0x3f0000",
         0xE000, 0x10000, nullptr},
        {"encrypted littlefs",
         arduino_default({"littlefs", DATA, LITTLEFS, 0x290000, 0x160000, ENCRYPTED}), true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, coredump "
         "at 0x3f0000",
         0xE000, 0x10000, nullptr, "LittleFS on an encrypted partition"},
        // A factory app before ota_0: the OTA data boot_app0.bin writes
        // selects ota_0, which the application must therefore go to.
        {"factory and ota_0, boot_app0 given",
         {{"nvs", DATA, NVS, 0x9000, 0x4000},
          {"otadata", DATA, OTA, 0xD000, 0x2000},
          {"phy_init", DATA, PHY, 0xF000, 0x1000},
          {"factory", APP, FACTORY, 0x10000, 0x100000},
          {"ota_0", APP, OTA_0, 0x110000, 0x100000},
          {"ota_1", APP, OTA_1, 0x210000, 0x100000}},
         true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, phy_init at "
         "0xf000",
         0xD000, 0x110000, nullptr},
        // One factory app and no otadata: boot_app0.bin has no place.
        {"no otadata, boot_app0 given",
         {{"nvs", DATA, NVS, 0x9000, 0x6000},
          {"phy_init", DATA, PHY, 0xF000, 0x1000},
          {"factory", APP, FACTORY, 0x10000, 0x100000}},
         true,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, phy_init at "
         "0xf000",
         0xE000, 0x10000, "has no otadata partition"},
        {"no otadata, no boot_app0",
         {{"nvs", DATA, NVS, 0x9000, 0x6000},
          {"phy_init", DATA, PHY, 0xF000, 0x1000},
          {"factory", APP, FACTORY, 0x10000, 0x100000}},
         false,
         "Stays readable on the chip: nvs (Preferences, Wi-Fi credentials) at 0x9000, phy_init at "
         "0xf000",
         0xE000, 0x10000, nullptr},
    };
}

}  // namespace skarvel::testing
