#include "core/partitions/partition_table.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace skarvel {

namespace {

constexpr int ENTRY_SIZE = 32;
// One table sector: nothing beyond it is the table's.
constexpr qint64 TABLE_MAX_BYTES = 0x1000;

quint16 u16_at(const QByteArray& data, qsizetype offset) {
    return quint16(quint8(data[offset])) | quint16(quint8(data[offset + 1])) << 8;
}

quint32 u32_at(const QByteArray& data, qsizetype offset) {
    return quint32(u16_at(data, offset)) | quint32(u16_at(data, offset + 2)) << 16;
}

QString subtype_name(quint8 type, quint8 subtype) {
    if (type == part::APP) {
        if (subtype == part::FACTORY) {
            return QStringLiteral("factory");
        }
        if (subtype >= part::OTA_0 && subtype <= part::OTA_LAST) {
            return QStringLiteral("ota_%1").arg(subtype - part::OTA_0);
        }
        if (subtype == part::TEST) {
            return QStringLiteral("test");
        }
    } else if (type == part::DATA) {
        const struct {
            quint8 subtype;
            const char* name;
        } names[] = {{part::OTA_DATA, "ota"},       {part::PHY, "phy"},
                     {part::NVS, "nvs"},            {part::COREDUMP, "coredump"},
                     {part::NVS_KEYS, "nvs_keys"},  {part::EFUSE, "efuse"},
                     {part::UNDEFINED, "undefined"}, {part::ESPHTTPD, "esphttpd"},
                     {part::FAT, "fat"},            {part::SPIFFS, "spiffs"},
                     {part::LITTLEFS, "littlefs"},  {part::TEE_OTA, "tee_ota"}};
        for (const auto& name : names) {
            if (name.subtype == subtype) {
                return QString::fromLatin1(name.name);
            }
        }
    }
    return QStringLiteral("0x%1").arg(subtype, 2, 16, QLatin1Char('0'));
}

}  // namespace

QString PartitionEntry::kind() const {
    const struct {
        quint8 type;
        const char* name;
    } types[] = {{part::APP, "app"},
                 {part::DATA, "data"},
                 {part::BOOTLOADER, "bootloader"},
                 {part::TABLE, "partition_table"}};
    QString name = QStringLiteral("0x%1").arg(type, 2, 16, QLatin1Char('0'));
    for (const auto& known : types) {
        if (known.type == type) {
            name = QString::fromLatin1(known.name);
        }
    }
    return name + QLatin1Char('/') + subtype_name(type, subtype);
}

std::optional<QList<PartitionEntry>> parse_partition_table(const QByteArray& data,
                                                           QString* problem, bool* has_md5) {
    QList<PartitionEntry> entries;
    if (has_md5 != nullptr) {
        *has_md5 = false;
    }
    qsizetype offset = 0;
    bool ended = false;
    for (; offset + ENTRY_SIZE <= data.size() && !ended; offset += ENTRY_SIZE) {
        const quint16 magic = u16_at(data, offset);
        if (magic == 0x50AA) {
            PartitionEntry entry;
            entry.type = quint8(data[offset + 2]);
            entry.subtype = quint8(data[offset + 3]);
            entry.offset = u32_at(data, offset + 4);
            entry.size = u32_at(data, offset + 8);
            const QByteArray label = data.mid(offset + 12, 16);
            entry.label = QString::fromLatin1(label.left(label.indexOf('\0') < 0
                                                             ? label.size()
                                                             : label.indexOf('\0')));
            entry.flags = u32_at(data, offset + 28);
            entries << entry;
        } else if (magic == 0xEBEB) {
            // 0xEBEB, 14 bytes of 0xFF, then the MD5 of every entry before it.
            const QByteArray digest =
                QCryptographicHash::hash(data.left(offset), QCryptographicHash::Md5);
            if (data.mid(offset + 16, 16) != digest) {
                *problem = QStringLiteral("has an MD5 entry that does not match its entries");
                return std::nullopt;
            }
            if (has_md5 != nullptr) {
                *has_md5 = true;
            }
        } else if (magic == 0xFFFF) {
            ended = true;
        } else {
            *problem = QStringLiteral("is not a partition table (entry %1 has no 0xAA50 magic)")
                           .arg(offset / ENTRY_SIZE + 1);
            return std::nullopt;
        }
    }
    if (!ended && offset < data.size() && !entries.isEmpty()) {
        *problem = QStringLiteral("is truncated (entry %1 is cut short)").arg(offset / ENTRY_SIZE + 1);
        return std::nullopt;
    }
    if (entries.isEmpty()) {
        *problem = QStringLiteral("is not a partition table (no entries)");
        return std::nullopt;
    }
    return entries;
}

std::optional<QList<PartitionEntry>> read_partition_table(const QString& path, QString* problem) {
    // A regular file only: a pipe or a device named here would block the
    // reader (the window reads the table as the path is typed).
    if (!QFileInfo(path).isFile()) {
        *problem = QStringLiteral("is not a file");
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("cannot be read (%1)").arg(file.errorString());
        return std::nullopt;
    }
    return parse_partition_table(file.read(TABLE_MAX_BYTES), problem);
}

const PartitionEntry* partition_at(const QList<PartitionEntry>& table, quint64 start,
                                   quint64 size) {
    for (const PartitionEntry& entry : table) {
        if (start < entry.end() && entry.offset < start + std::max<quint64>(size, 1)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace skarvel
