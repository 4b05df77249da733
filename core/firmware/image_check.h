#pragma once

// What can be known about the firmware images before anything is written:
// that each is an ESP image for the chip, that the partition table decodes,
// that the images fit the flash and their partitions and do not overlap.
// Everything here reads files only; the parsers take outside input and
// refuse what they do not understand.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "core/partitions/partition_table.h"

namespace skarvel {

// The 24-byte header every ESP image starts with (the common part and the
// extended header): magic 0xE9, segment count, SPI mode, flash size and
// frequency, entry point, then the chip id at bytes 12-13.
struct ImageHeader {
    int segments = 0;
    int spi_mode = 0;
    int flash_size_code = 0;  // high nibble of byte 3
    quint16 chip_id = 0;
};

// The header, or what is wrong with it.
std::optional<ImageHeader> parse_image_header(const QByteArray& data, QString* problem);

// The chip id an image for `chip` carries (ESP32 0, S2 2, C3 5, S3 9, C2 12,
// C6 13, H2 16, P4 18).
quint16 image_chip_id(const QString& chip);

// Bytes of flash a header's size code stands for (0: 1 MB ... 7: 128 MB);
// absent for a code that means nothing.
std::optional<qint64> flash_bytes_for_code(int code);

// Whether `data` starts with an ESP image header for `chip`: more than the
// magic byte, since a read-back that only decrypts to 0xE9 by chance must not
// pass (segment count, SPI mode and the chip id must all fit).
bool is_image_for(const QByteArray& data, const QString& chip);

// "Application X is an image for the ESP32-C3, not for the ESP32-S3" where
// an executable image's header names another chip than `chip`; empty where
// it names `chip`, or has no header to read (said elsewhere).
QString other_chip_problem(const QString& name, const QByteArray& data, const QString& chip);

// One image to be written: where, what file, and what it is.
struct ImageFacts {
    enum class Kind { Bootloader, PartitionTable, OtaData, Application };
    Kind kind;
    quint32 address = 0;
    QString path;
    QString label;
    // An encrypted copy: its content cannot be checked, only its size and place.
    bool encrypted = false;
};

// The problems of a set of images for a chip, one line each; empty when there
// are none. Each image must be a readable, non-empty file; the bootloader and
// the application ESP images for the chip; the table a table whose entries lie
// within the flash. The images must not overlap, must fit the flash (its size
// from the bootloader's header, else 4 MB) and the application its partition
// at its address, when the table has one.
QStringList check_images(const QList<ImageFacts>& images, const QString& chip);

}  // namespace skarvel
