#include "core/partitions/coverage.h"

#include "core/constants.h"

namespace skarvel {

namespace {

struct Subtype {
    quint8 subtype;
    const char* holds;
};

// What a data partition usually holds, by its subtype.
constexpr Subtype DATA_HOLDS[] = {
    {part::OTA_DATA, "which application boots"},
    {part::PHY, "radio calibration data"},
    {part::NVS, "Preferences, Wi-Fi credentials"},
    {part::COREDUMP, "core dumps"},
    {part::NVS_KEYS, "the keys of NVS encryption"},
    {part::EFUSE, "virtual eFuses"},
    {part::ESPHTTPD, "web server files"},
    {part::FAT, "FAT files"},
    {part::SPIFFS, "SPIFFS files"},
    {part::LITTLEFS, "LittleFS files"},
    {part::TEE_OTA, "which TEE image boots"},
};

QString holds_of(const PartitionEntry& entry) {
    if (entry.type == part::APP) {
        return QStringLiteral("an application");
    }
    if (entry.type == part::BOOTLOADER) {
        return QStringLiteral("a bootloader");
    }
    if (entry.type == part::TABLE) {
        return QStringLiteral("a partition table");
    }
    if (entry.type == part::DATA) {
        for (const Subtype& known : DATA_HOLDS) {
            if (known.subtype == entry.subtype) {
                return QString::fromLatin1(known.holds);
            }
        }
    }
    return QStringLiteral("the firmware's own data");
}

// Said in the one-line summary beside the label where the label does not
// say it already: always for nvs, whose name tells a sketch's author
// nothing of Preferences or Wi-Fi.
bool holds_worth_saying(const PartitionEntry& entry) {
    if (entry.is(part::DATA, part::NVS)) {
        return true;
    }
    const QString kind = entry.kind().section(QLatin1Char('/'), 1);
    return !entry.label.contains(kind, Qt::CaseInsensitive);
}

bool always_encrypted(const PartitionEntry& entry) {
    return entry.type == part::APP || entry.type == part::BOOTLOADER ||
           entry.type == part::TABLE || entry.is(part::DATA, part::OTA_DATA) ||
           entry.is(part::DATA, part::NVS_KEYS) || entry.is(part::DATA, part::TEE_OTA);
}

QString where(const PartitionEntry& entry) {
    return QStringLiteral("%1 at %2").arg(entry.label, hex_address(entry.offset));
}

QString size_text(quint32 bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
        return QStringLiteral("%1 MB").arg(bytes / (1024 * 1024));
    }
    if (bytes % 1024 == 0) {
        return QStringLiteral("%1 KB").arg(bytes / 1024);
    }
    return QStringLiteral("%1 bytes").arg(bytes);
}

}  // namespace

TableCoverage table_coverage(const QList<PartitionEntry>& table) {
    TableCoverage coverage;
    for (const PartitionEntry& entry : table) {
        PartitionCover cover{entry, false, {}, holds_of(entry)};
        if (always_encrypted(entry)) {
            cover.encrypted = true;
            cover.rule = QStringLiteral("always encrypted");
        } else if (entry.is(part::DATA, part::NVS)) {
            // Even flagged: the NVS library cannot use it encrypted, so
            // nothing of it is counted as protected.
            cover.rule = QStringLiteral("NVS is never encrypted with the flash (it needs NVS "
                                        "encryption, built into the firmware)");
            if (entry.flagged_encrypted()) {
                coverage.refusals << QStringLiteral(
                                         "the partition table marks %1 'encrypted': NVS cannot "
                                         "be read encrypted, so the firmware's nvs_flash_init() "
                                         "would fail and lose Preferences and Wi-Fi credentials "
                                         "(remove the flag from nvs)")
                                         .arg(where(entry));
            }
        } else if (entry.flagged_encrypted()) {
            cover.encrypted = true;
            cover.rule = QStringLiteral("encrypted by its 'encrypted' flag");
            if (entry.is(part::DATA, part::SPIFFS)) {
                coverage.refusals << QStringLiteral(
                                         "the partition table marks the SPIFFS partition %1 "
                                         "'encrypted': SPIFFS does not mount on an encrypted "
                                         "partition (use FAT for encrypted files, or remove "
                                         "the flag; if it holds LittleFS, give it the "
                                         "littlefs subtype)")
                                         .arg(where(entry));
            } else if (entry.is(part::DATA, part::LITTLEFS)) {
                coverage.warnings << QStringLiteral(
                                         "the LittleFS partition %1 is marked 'encrypted': "
                                         "LittleFS on an encrypted partition has open reports "
                                         "of failures; check that the firmware's files work "
                                         "on an encrypted test board first")
                                         .arg(where(entry));
            }
        } else {
            cover.rule = QStringLiteral("not encrypted: it has no 'encrypted' flag");
        }
        coverage.partitions << cover;
    }
    return coverage;
}

QList<PartitionCover> TableCoverage::readable() const {
    QList<PartitionCover> plain;
    for (const PartitionCover& cover : partitions) {
        if (!cover.encrypted) {
            plain << cover;
        }
    }
    return plain;
}

QString TableCoverage::summary() const {
    QStringList parts;
    for (const PartitionCover& cover : readable()) {
        const PartitionEntry& entry = cover.entry;
        parts << (holds_worth_saying(entry)
                      ? QStringLiteral("%1 (%2) at %3")
                            .arg(entry.label, cover.holds, hex_address(entry.offset))
                      : where(entry));
    }
    if (parts.isEmpty()) {
        return QStringLiteral("Every partition of the table is encrypted on the chip");
    }
    return QStringLiteral("Stays readable on the chip: ") + parts.join(QStringLiteral(", "));
}

QStringList TableCoverage::details() const {
    QStringList lines;
    for (const PartitionCover& cover : partitions) {
        const PartitionEntry& entry = cover.entry;
        lines << QStringLiteral("%1 %2 (%3, %4, %5): %6; %7")
                     .arg(cover.encrypted ? QStringLiteral("encrypted ")
                                          : QStringLiteral("READABLE  "),
                          where(entry), entry.kind(), size_text(entry.size), cover.holds,
                          cover.rule,
                          cover.encrypted ? QStringLiteral("unreadable without the key")
                                          : QStringLiteral("anyone with the board and a flash "
                                                           "reader can read and change it"));
    }
    return lines;
}

QString coverage_advice() {
    return QStringLiteral(
        "What stays readable is the firmware's to protect: an ESP-IDF build can turn on NVS "
        "encryption (CONFIG_NVS_ENCRYPTION, with an nvs_keys partition); FAT and LittleFS "
        "partitions can carry the 'encrypted' flag in the partition table; SPIFFS cannot be "
        "encrypted. The Arduino core's own tables carry no flags, and its libraries are built "
        "without NVS encryption.");
}

}  // namespace skarvel
