#include "core/firmware/image_check.h"

#include <QFile>
#include <QFileInfo>

#include "core/constants.h"
#include "core/firmware/flash_layout.h"

namespace skarvel {

namespace {

constexpr quint8 IMAGE_MAGIC = 0xE9;
constexpr int HEADER_SIZE = 24;
constexpr int MAX_SEGMENTS = 16;

quint16 u16_at(const QByteArray& data, qsizetype offset) {
    return quint16(quint8(data[offset])) | quint16(quint8(data[offset + 1])) << 8;
}

QString chip_name_for_id(quint16 id) {
    const struct {
        quint16 id;
        const char* name;
    } names[] = {{0, "ESP32"},     {2, "ESP32-S2"},  {5, "ESP32-C3"},  {9, "ESP32-S3"},
                 {12, "ESP32-C2"}, {13, "ESP32-C6"}, {16, "ESP32-H2"}, {18, "ESP32-P4"}};
    for (const auto& entry : names) {
        if (entry.id == id) {
            return QString::fromLatin1(entry.name);
        }
    }
    return QStringLiteral("chip id %1").arg(id);
}

}  // namespace

quint16 image_chip_id(const QString& chip) {
    const QString id = chip.isEmpty() ? QString(DEFAULT_CHIP) : chip.toLower();
    const struct {
        const char* chip;
        quint16 id;
    } ids[] = {{"esp32", 0},    {"esp32s2", 2},  {"esp32c3", 5},  {"esp32s3", 9},
               {"esp32c2", 12}, {"esp32c6", 13}, {"esp32h2", 16}, {"esp32p4", 18}};
    for (const auto& entry : ids) {
        if (id == QLatin1String(entry.chip)) {
            return entry.id;
        }
    }
    return 0xFFFF;
}

std::optional<qint64> flash_bytes_for_code(int code) {
    if (code < 0 || code > 7) {
        return std::nullopt;
    }
    return qint64(1024 * 1024) << code;
}

std::optional<ImageHeader> parse_image_header(const QByteArray& data, QString* problem) {
    if (data.size() < HEADER_SIZE) {
        *problem = QStringLiteral("is too short to be an ESP image (%1 bytes)").arg(data.size());
        return std::nullopt;
    }
    if (quint8(data[0]) != IMAGE_MAGIC) {
        *problem = QStringLiteral("is not an ESP image (its first byte is 0x%1, not 0xe9)")
                       .arg(quint8(data[0]), 2, 16, QLatin1Char('0'));
        return std::nullopt;
    }
    ImageHeader header;
    header.segments = quint8(data[1]);
    header.spi_mode = quint8(data[2]);
    header.flash_size_code = quint8(data[3]) >> 4;
    header.chip_id = u16_at(data, 12);
    if (header.segments < 1 || header.segments > MAX_SEGMENTS) {
        *problem = QStringLiteral("has an implausible segment count (%1)").arg(header.segments);
        return std::nullopt;
    }
    return header;
}

bool is_image_for(const QByteArray& data, const QString& chip) {
    QString problem;
    const auto header = parse_image_header(data, &problem);
    return header && header->spi_mode <= 5 && header->chip_id == image_chip_id(chip);
}

QString other_chip_problem(const QString& name, const QByteArray& data, const QString& chip) {
    QString unused;
    const auto header = parse_image_header(data, &unused);
    if (!header || header->chip_id == image_chip_id(chip)) {
        return {};
    }
    return QStringLiteral("%1 is an image for %2, not for %3")
        .arg(name, chip_name_for_id(header->chip_id), chip_name_for_id(image_chip_id(chip)));
}

QStringList check_images(const QList<ImageFacts>& images, const QString& chip) {
    QStringList problems;
    QList<LoadedImage> loaded;
    for (const ImageFacts& image : images) {
        const QString name = QStringLiteral("%1 %2").arg(image.label, image.path);
        const QFileInfo info(image.path);
        if (!info.exists()) {
            problems << QStringLiteral("%1 does not exist").arg(name);
            continue;
        }
        if (!info.isFile()) {
            problems << QStringLiteral("%1 is not a file").arg(name);
            continue;
        }
        QFile file(image.path);
        if (!file.open(QIODevice::ReadOnly)) {
            problems << QStringLiteral("%1 cannot be read (%2)").arg(name, file.errorString());
            continue;
        }
        const QByteArray data = file.readAll();
        if (data.isEmpty()) {
            problems << QStringLiteral("%1 is empty").arg(name);
            continue;
        }
        loaded << LoadedImage{image, data};
    }

    for (const LoadedImage& item : loaded) {
        const ImageFacts& image = item.facts;
        const bool executable = image.kind == ImageFacts::Kind::Bootloader ||
                                image.kind == ImageFacts::Kind::Application;
        if (image.encrypted || !executable) {
            continue;
        }
        const QString name = QStringLiteral("%1 %2").arg(image.label, image.path);
        QString problem;
        if (!parse_image_header(item.data, &problem)) {
            problems << QStringLiteral("%1 %2").arg(name, problem);
        }
    }
    // The chip each is for, and where they land: overlaps, the end of the
    // flash, the partitions.
    return problems << layout_of(loaded, std::nullopt, chip).problems();
}

}  // namespace skarvel
