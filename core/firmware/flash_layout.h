#pragma once

// Where everything lands in flash: the images at their addresses and the
// partitions of the table being written, against the size of the flash,
// with what is wrong where (images that overlap, run past the end of the
// flash, an application larger than its partition, partitions that
// overlap, a table that does not decode). The pre-flight refuses what this
// finds; the Firmware tab draws it.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/firmware/image_check.h"
#include "core/partitions/coverage.h"

namespace skarvel {

struct FlashRegion {
    quint64 start = 0;
    quint64 size = 0;
    QString name;    // "Application", or a partition's label
    QString detail;  // a partition's type ("app/ota_0"), an image's file name
    QStringList problems;

    quint64 end() const { return start + size; }
};

struct FlashLayout {
    qint64 flash_size = 0;
    QString flash_size_source;  // "the board", "the bootloader's header", "assumed"
    QList<FlashRegion> images;  // in the order given
    QList<FlashRegion> partitions;
    QString table_problem;      // the table given does not decode: why
    // What flash encryption covers of the table given, partition by
    // partition (in the order of `partitions`); absent without a table.
    std::optional<TableCoverage> coverage;
    // Every problem, in words, as the pre-flight reports them.
    QStringList problems() const;
};

// An image with its bytes read.
struct LoadedImage {
    ImageFacts facts;
    QByteArray data;
};

// The layout of images whose bytes are at hand. `board_flash`: the flash
// size the board reported; else the bootloader's header says it, else 4 MB
// is assumed. `chip`, where given: a bootloader or application built for
// another chip is a problem of its region.
FlashLayout layout_of(const QList<LoadedImage>& images,
                      std::optional<qint64> board_flash = std::nullopt, const QString& chip = {});

// The same, reading the image files (one that cannot be read is left out).
FlashLayout flash_layout(const QList<ImageFacts>& images,
                         std::optional<qint64> board_flash = std::nullopt,
                         const QString& chip = {});

// "4 MB", or a byte count.
QString flash_size_text(qint64 bytes);

// The bytes esptool's "Detected flash size: 4MB" names; absent for
// "Unknown" or anything else.
std::optional<qint64> detected_flash_size(const QString& tool_output);

}  // namespace skarvel
