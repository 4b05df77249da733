// A partition table file, or anything at all: decoded, laid out against a
// flash of any size, its coverage and its places for the images worked
// out and said, never a crash.

#include <cstdint>

#include "core/firmware/flash_layout.h"
#include "core/firmware/image_check.h"
#include "core/partitions/coverage.h"
#include "core/partitions/image_places.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QString problem;
    bool md5 = false;
    if (const auto table = skarvel::parse_partition_table(bytes, &problem, &md5)) {
        const skarvel::TableCoverage coverage = skarvel::table_coverage(*table);
        coverage.summary();
        coverage.details();
        skarvel::image_places(&*table, size % 2 == 0, size % 3 != 0);
    }
    QString header_problem;
    skarvel::parse_image_header(bytes, &header_problem);
    const QList<skarvel::LoadedImage> images{
        {{skarvel::ImageFacts::Kind::Bootloader, 0x0, QStringLiteral("b"), QStringLiteral("Bootloader"), false},
         bytes.left(64)},
        {{skarvel::ImageFacts::Kind::PartitionTable, 0x8000, QStringLiteral("p"), QStringLiteral("Partition"), false},
         bytes},
        {{skarvel::ImageFacts::Kind::Application, 0x10000, QStringLiteral("a"), QStringLiteral("Application"), false},
         bytes}};
    skarvel::layout_of(images, size > 0 ? std::optional<qint64>(qint64(data[0]) << 16) : std::nullopt)
        .problems();
    return 0;
}
