#pragma once

// What flash encryption covers of a partition table, worked out before it
// is switched on, so that the user is told which of the firmware's data
// stays readable on the chip:
// - always encrypted: the bootloader, the table, every app partition,
//   otadata, nvs_keys and tee_ota;
// - encrypted only with the `encrypted` flag: every other data partition
//   (phy, coredump, SPIFFS, FAT, LittleFS, custom ones);
// - never: nvs, which the NVS library cannot read encrypted.
// Flags that would break the firmware (on nvs, on SPIFFS) are refused;
// LittleFS with the flag is warned about.

#include <QList>
#include <QString>
#include <QStringList>

#include "core/partitions/partition_table.h"

namespace skarvel {

struct PartitionCover {
    PartitionEntry entry;
    bool encrypted = false;  // once flash encryption is on
    QString rule;            // why: "an app partition: always encrypted"
    QString holds;           // what it usually holds: "Preferences, Wi-Fi credentials"
};

struct TableCoverage {
    QList<PartitionCover> partitions;  // in the table's order
    QStringList refusals;              // flags that would break the firmware
    QStringList warnings;

    // The partitions that stay in plaintext on the chip.
    QList<PartitionCover> readable() const;
    // One line: "Stays readable on the chip: nvs (Preferences, Wi-Fi
    // credentials) at 0x9000, spiffs at 0x290000, coredump at 0x3f0000", or
    // that every partition is encrypted.
    QString summary() const;
    // One line per partition: where, how large, encrypted or not and why,
    // and what it holds.
    QStringList details() const;
};

TableCoverage table_coverage(const QList<PartitionEntry>& table);

// What a firmware author can do about what stays readable (for the
// details view and the README's words, kept in one place).
QString coverage_advice();

}  // namespace skarvel
