#pragma once

// Partition tables as the build tools write them, from rows like a
// partitions.csv, and the tables an Arduino sketch comes with (the core's
// default, default_ffat and no_ota, a Zigbee table that puts otadata at
// 0x12000), with the flags that break or endanger a firmware, side by side
// with what Skarvel must say of each.

#include <QByteArray>
#include <QList>
#include <QString>

namespace skarvel::testing {

struct PartitionRow {
    const char* label;
    quint8 type;
    quint8 subtype;
    quint32 offset;
    quint32 size;
    quint32 flags = 0;
};

// The table's bytes: the entries, the MD5 entry, 0xFF up to 3 KB.
QByteArray partition_table(const QList<PartitionRow>& rows);

struct TableCase {
    const char* name;
    QList<PartitionRow> rows;
    bool boot_app0 = true;   // the build has a boot_app0.bin
    QString readable;        // the coverage line, exactly
    quint32 otadata;         // where boot_app0.bin goes
    quint32 app;             // where the application goes
    const char* refused;     // a word of the refusal; null: goes ahead
    const char* warned = nullptr;  // a word of a warning that lets it go ahead
};

QList<TableCase> table_cases();

}  // namespace skarvel::testing
