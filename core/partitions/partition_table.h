#pragma once

// A partition table as the build tools write it: 32-byte entries with magic
// 0xAA50 (type, subtype, offset, size, a 16-byte label, a flags word), an
// optional MD5 entry, then 0xFF padding. The parser takes outside input and
// refuses what it does not understand.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace skarvel {

// Partition types and the subtypes Skarvel tells apart (ESP-IDF's
// gen_esp32part.py and esp_partition.h).
namespace part {
inline constexpr quint8 APP = 0x00;
inline constexpr quint8 DATA = 0x01;
inline constexpr quint8 BOOTLOADER = 0x02;
inline constexpr quint8 TABLE = 0x03;

inline constexpr quint8 FACTORY = 0x00;
inline constexpr quint8 OTA_0 = 0x10;
inline constexpr quint8 OTA_LAST = 0x1F;
inline constexpr quint8 TEST = 0x20;

inline constexpr quint8 OTA_DATA = 0x00;
inline constexpr quint8 PHY = 0x01;
inline constexpr quint8 NVS = 0x02;
inline constexpr quint8 COREDUMP = 0x03;
inline constexpr quint8 NVS_KEYS = 0x04;
inline constexpr quint8 EFUSE = 0x05;
inline constexpr quint8 UNDEFINED = 0x06;
inline constexpr quint8 ESPHTTPD = 0x80;
inline constexpr quint8 FAT = 0x81;
inline constexpr quint8 SPIFFS = 0x82;
inline constexpr quint8 LITTLEFS = 0x83;
inline constexpr quint8 TEE_OTA = 0x90;

// Bit 0 of the flags word: the `encrypted` flag.
inline constexpr quint32 FLAG_ENCRYPTED = 0x1;
}  // namespace part

struct PartitionEntry {
    quint8 type = 0;
    quint8 subtype = 0;
    quint32 offset = 0;
    quint32 size = 0;
    QString label;
    quint32 flags = 0;

    quint64 end() const { return quint64(offset) + size; }
    bool flagged_encrypted() const { return (flags & part::FLAG_ENCRYPTED) != 0; }
    bool is(quint8 t, quint8 s) const { return type == t && subtype == s; }
    bool contains(quint64 address) const { return address >= offset && address < end(); }
    // "app/ota_0", "data/nvs", "data/0x40", "0x40/0x01"
    QString kind() const;
};

// The entries of a partition table. Absent, with `problem` set, when it
// does not decode. `has_md5`, when given, says whether the MD5 entry was
// there (and matched).
std::optional<QList<PartitionEntry>> parse_partition_table(const QByteArray& data,
                                                           QString* problem,
                                                           bool* has_md5 = nullptr);

// The table in a file; absent, with `problem` set, when the file cannot be
// read or does not decode.
std::optional<QList<PartitionEntry>> read_partition_table(const QString& path, QString* problem);

// Where the table's entries overlap `start`..`start + size`: the first one.
const PartitionEntry* partition_at(const QList<PartitionEntry>& table, quint64 start,
                                   quint64 size = 1);

}  // namespace skarvel
