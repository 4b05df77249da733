#include "core/partitions/image_places.h"

#include "core/constants.h"

namespace skarvel {

namespace {

const PartitionEntry* first_of(const QList<PartitionEntry>& table, quint8 type,
                               quint8 subtype) {
    for (const PartitionEntry& entry : table) {
        if (entry.is(type, subtype)) {
            return &entry;
        }
    }
    return nullptr;
}

// What lies at `address` by the table, for a refusal's words.
QString found_at(const QList<PartitionEntry>& table, quint32 address) {
    const PartitionEntry* there = partition_at(table, address);
    return there != nullptr ? QStringLiteral("%1 lies inside %2 (%3, %4..%5)")
                                  .arg(hex_address(address), there->label, there->kind(),
                                       hex_address(there->offset), hex_address(quint32(there->end())))
                            : QStringLiteral("%1 is in no partition").arg(hex_address(address));
}

}  // namespace

const PartitionEntry* otadata_partition(const QList<PartitionEntry>& table) {
    if (const PartitionEntry* ota = first_of(table, part::DATA, part::OTA_DATA)) {
        return ota;
    }
    for (const PartitionEntry& entry : table) {
        if (entry.label == QLatin1String("otadata")) {
            return &entry;
        }
    }
    return nullptr;
}

const PartitionEntry* boot_partition(const QList<PartitionEntry>& table, bool boot_app0) {
    const PartitionEntry* ota_0 = first_of(table, part::APP, part::OTA_0);
    if (boot_app0 && ota_0 != nullptr) {
        return ota_0;
    }
    const PartitionEntry* factory = first_of(table, part::APP, part::FACTORY);
    return factory != nullptr ? factory : ota_0;
}

ImagePlaces image_places(const QList<PartitionEntry>* table, bool boot_app0, bool app) {
    ImagePlaces places{ADDR_OTADATA, ADDR_APP, {}, {}};
    if (table == nullptr) {
        return places;
    }
    if (boot_app0) {
        if (const PartitionEntry* otadata = otadata_partition(*table)) {
            places.otadata = otadata->offset;
            if (otadata->offset != ADDR_OTADATA) {
                places.notes << QStringLiteral("boot_app0.bin goes to %1, where the partition "
                                               "table puts %2, not the usual %3")
                                    .arg(hex_address(otadata->offset), otadata->label,
                                         hex_address(ADDR_OTADATA));
            }
        } else {
            places.problems << QStringLiteral("boot_app0.bin would be written at %1, but the "
                                              "partition table has no otadata partition (%2); "
                                              "leave boot_app0.bin out for this table")
                                   .arg(hex_address(ADDR_OTADATA), found_at(*table, ADDR_OTADATA));
        }
    }
    if (app) {
        if (const PartitionEntry* first = boot_partition(*table, boot_app0)) {
            places.app = first->offset;
            if (first->offset != ADDR_APP) {
                places.notes << QStringLiteral("the application goes to %1, where the partition "
                                               "table puts %2 (%3), not the usual %4")
                                    .arg(hex_address(first->offset), first->label, first->kind(),
                                         hex_address(ADDR_APP));
            }
        } else {
            places.problems << QStringLiteral("the partition table has no factory or ota_0 "
                                              "partition for the application, which would be "
                                              "written at %1 (%2)")
                                   .arg(hex_address(ADDR_APP), found_at(*table, ADDR_APP));
        }
    }
    return places;
}

}  // namespace skarvel
