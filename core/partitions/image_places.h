#pragma once

// Where the partition table puts the images of an Arduino build: boot_app0
// (the first OTA data) into its otadata partition, the application into
// the partition the bootloader starts. The OTA data an Arduino build writes
// selects ota_0, so with boot_app0 the application goes to ota_0; without
// OTA data the bootloader starts the factory partition, else ota_0.
// The Arduino core's own upload writes them at 0xe000 and 0x10000 whatever
// the table says; with a table that puts them elsewhere that lands in the
// middle of another partition. What the table contradicts is refused.

#include <QList>
#include <QString>
#include <QStringList>

#include "core/partitions/partition_table.h"

namespace skarvel {

struct ImagePlaces {
    quint32 otadata = 0;
    quint32 app = 0;
    // Where the addresses differ from the usual 0xe000 and 0x10000, each in
    // words ("boot_app0.bin goes to 0x12000, where the table puts otadata,
    // not 0xe000").
    QStringList notes;
    // An image the table has no place for, both addresses named.
    QStringList problems;
};

// The table's OTA-data partition: its data/ota entry, else an entry
// labelled "otadata"; null where there is none.
const PartitionEntry* otadata_partition(const QList<PartitionEntry>& table);
// The partition the bootloader starts: ota_0 where OTA data selecting it is
// written (`boot_app0`) and the table has one, else factory, else ota_0;
// null where there is none of them.
const PartitionEntry* boot_partition(const QList<PartitionEntry>& table, bool boot_app0);

// `table` absent: none at hand (not given, or it does not decode, which is
// said elsewhere): the usual addresses. `boot_app0`, `app`: those images
// are given.
ImagePlaces image_places(const QList<PartitionEntry>* table, bool boot_app0, bool app);

}  // namespace skarvel
