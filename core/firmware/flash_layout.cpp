#include "core/firmware/flash_layout.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace skarvel {

namespace {

constexpr qint64 ASSUMED_FLASH = 4 * 1024 * 1024;
constexpr qint64 TABLE_MAX_SIZE = 0xC00;  // the table's sector, less its reserved end
constexpr qint64 MAX_IMAGE_BYTES = qint64(128) * 1024 * 1024;  // the largest flash there is
// A broken table can make every partition overlap every other: the first
// few are said, then how many more.
constexpr int MAX_OVERLAPS_SAID = 8;

QString hex(qint64 value) {
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

}  // namespace

QString flash_size_text(qint64 bytes) {
    return bytes % (1024 * 1024) == 0 ? QStringLiteral("%1 MB").arg(bytes / (1024 * 1024))
                                      : QStringLiteral("%1 bytes").arg(bytes);
}

std::optional<qint64> detected_flash_size(const QString& tool_output) {
    static const QRegularExpression line(
        QStringLiteral("^Detected flash size: (\\d{1,4})(KB|MB)\\s*$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(tool_output);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const qint64 count = m.captured(1).toLongLong();
    const qint64 bytes = count * (m.captured(2) == QLatin1String("MB") ? 1024 * 1024 : 1024);
    return bytes > 0 ? std::optional<qint64>(bytes) : std::nullopt;
}

QStringList FlashLayout::problems() const {
    QStringList all;
    if (!table_problem.isEmpty()) {
        all << table_problem;
    }
    for (const QList<FlashRegion>* regions : {&partitions, &images}) {
        for (const FlashRegion& region : *regions) {
            all << region.problems;
        }
    }
    return all;
}

FlashLayout layout_of(const QList<LoadedImage>& images, std::optional<qint64> board_flash,
                      const QString& chip) {
    FlashLayout layout;
    layout.flash_size = ASSUMED_FLASH;
    layout.flash_size_source = QStringLiteral("assumed");
    QList<PartitionEntry> table;
    for (const LoadedImage& image : images) {
        const ImageFacts& facts = image.facts;
        const QString name = QStringLiteral("%1 %2").arg(facts.label, facts.path);
        if (facts.encrypted) {
            continue;  // a copy's content cannot be read, only its place
        }
        QString problem;
        if (facts.kind == ImageFacts::Kind::Bootloader) {
            if (const auto header = parse_image_header(image.data, &problem)) {
                if (const auto bytes = flash_bytes_for_code(header->flash_size_code)) {
                    layout.flash_size = *bytes;
                    layout.flash_size_source = QStringLiteral("the bootloader's header");
                }
            }
        } else if (facts.kind == ImageFacts::Kind::PartitionTable) {
            if (image.data.size() > TABLE_MAX_SIZE) {
                layout.table_problem =
                    QStringLiteral("%1 is too large for a partition table (%2 bytes)")
                        .arg(name)
                        .arg(image.data.size());
            } else if (const auto entries = parse_partition_table(image.data, &problem)) {
                table = *entries;
            } else {
                layout.table_problem = QStringLiteral("%1 %2").arg(name, problem);
            }
        }
    }
    if (board_flash && *board_flash > 0) {
        layout.flash_size = *board_flash;
        layout.flash_size_source = QStringLiteral("the board");
    }
    const qint64 flash = layout.flash_size;

    int overlaps = 0;
    for (const PartitionEntry& entry : table) {
        FlashRegion region{entry.offset, entry.size, entry.label, entry.kind(), {}};
        if (qint64(entry.offset) + entry.size > flash) {
            region.problems << QStringLiteral("partition %1 (%2, %3 bytes) ends past the end of "
                                              "the %4 flash")
                                   .arg(entry.label, hex(entry.offset))
                                   .arg(entry.size)
                                   .arg(flash_size_text(flash));
        }
        for (const FlashRegion& earlier : layout.partitions) {
            if (region.start < earlier.end() && earlier.start < region.end() &&
                ++overlaps <= MAX_OVERLAPS_SAID) {
                region.problems << QStringLiteral("partition %1 (%2..%3) overlaps partition %4 "
                                                  "(%5..%6)")
                                       .arg(region.name, hex(region.start), hex(region.end()),
                                            earlier.name, hex(earlier.start), hex(earlier.end()));
            }
        }
        layout.partitions << region;
    }
    if (!table.isEmpty()) {
        layout.coverage = table_coverage(table);
    }
    if (overlaps > MAX_OVERLAPS_SAID) {
        layout.partitions.last().problems
            << QStringLiteral("and %1 more overlaps of partitions").arg(overlaps - MAX_OVERLAPS_SAID);
    }

    for (const LoadedImage& image : images) {
        const ImageFacts& facts = image.facts;
        FlashRegion region{facts.address, quint64(image.data.size()), facts.label,
                           QFileInfo(facts.path).fileName(), {}};
        const bool executable = facts.kind == ImageFacts::Kind::Bootloader ||
                                facts.kind == ImageFacts::Kind::Application;
        if (!chip.isEmpty() && executable && !facts.encrypted) {
            const QString other = other_chip_problem(
                QStringLiteral("%1 %2").arg(facts.label, facts.path), image.data, chip);
            if (!other.isEmpty()) {
                region.problems << other;
            }
        }
        if (qint64(region.end()) > flash) {
            region.problems << QStringLiteral("%1 (%2 bytes at %3) does not fit the %4 flash")
                                   .arg(facts.label)
                                   .arg(image.data.size())
                                   .arg(hex(facts.address), flash_size_text(flash));
        }
        for (const FlashRegion& earlier : layout.images) {
            if (earlier.start < region.end() && region.start < earlier.end()) {
                region.problems << QStringLiteral("%1 (%2..%3) overlaps %4 (%5..%6)")
                                       .arg(earlier.name, hex(earlier.start), hex(earlier.end()),
                                            region.name, hex(region.start), hex(region.end()));
            }
        }
        if (facts.kind == ImageFacts::Kind::Application) {
            for (const PartitionEntry& entry : table) {
                if (entry.offset == facts.address && image.data.size() > qint64(entry.size)) {
                    region.problems << QStringLiteral("%1 (%2 bytes) is larger than its "
                                                      "partition %3 (%4 bytes at %5)")
                                           .arg(facts.label)
                                           .arg(image.data.size())
                                           .arg(entry.label)
                                           .arg(entry.size)
                                           .arg(hex(entry.offset));
                }
            }
        }
        layout.images << region;
    }
    return layout;
}

FlashLayout flash_layout(const QList<ImageFacts>& images, std::optional<qint64> board_flash,
                         const QString& chip) {
    QList<LoadedImage> loaded;
    for (const ImageFacts& image : images) {
        // Regular files no larger than any flash: a path typed into the
        // window may name a pipe or a device, which must not hold it up.
        const QFileInfo info(image.path);
        QFile file(image.path);
        if (info.isFile() && info.size() <= MAX_IMAGE_BYTES && file.open(QIODevice::ReadOnly)) {
            loaded << LoadedImage{image, file.readAll()};
        }
    }
    return layout_of(loaded, board_flash, chip);
}

}  // namespace skarvel
