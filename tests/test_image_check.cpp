// The checks of firmware images before anything is written: ESP image
// headers, partition tables, sizes and places, with good and broken
// fixtures side by side.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include "core/firmware/flash_layout.h"
#include "core/firmware/image_check.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_tree.h"
#include "tests/support/unprivileged.h"

namespace skarvel {
namespace {

using testing::app_image;
using testing::partition_entry;

// Builds a table of 3072 bytes from 32-byte entries. The optional MD5 entry is also 32 bytes: two
// 0xEB, fourteen 0xFF, then the 16-byte digest of the entries before it. The rest is 0xFF, as in
// erased flash. Two entries with MD5 take 96 bytes, leaving 2976 of padding.
QByteArray table(const QByteArray& entries, bool with_md5 = false) {
    QByteArray data = entries;
    if (with_md5) {
        QByteArray md5_entry(16, char(0xFF));
        md5_entry[0] = char(0xEB);
        md5_entry[1] = char(0xEB);
        data += md5_entry + QCryptographicHash::hash(entries, QCryptographicHash::Md5);
    }
    return data + QByteArray(3072 - data.size(), char(0xFF));
}

TEST(ImageHeader, GoodAndBrokenHeaders) {
    QByteArray zero_segments = app_image(64, 1);
    // Byte 1 of an ESP image header is the segment count. Changing it alone leaves the first byte
    // valid, so the parser gets past that check and reaches this one.
    zero_segments[1] = 0;
    QByteArray many_segments = app_image(64, 1);
    many_segments[1] = 17;
    const struct {
        const char* name;
        QByteArray data;
        QString problem;
        // Compared only when a header was parsed, so the 0 in the broken cases is a filler.
        quint16 chip_id;
    } cases[] = {
        {"an S3 image", app_image(64, 1, "esp32s3"), "", 9},
        {"a P4 image", app_image(64, 1, "esp32p4"), "", 18},
        {"too short", app_image(64, 1).left(20), "is too short to be an ESP image (20 bytes)", 0},
        {"not an image", QByteArray(64, char(0xFF)),
         "is not an ESP image (its first byte is 0xff, not 0xe9)", 0},
        {"no segments", zero_segments, "has an implausible segment count (0)", 0},
        {"too many segments", many_segments, "has an implausible segment count (17)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString problem;
        const auto header = parse_image_header(c.data, &problem);
        EXPECT_EQ(problem, c.problem);
        // A header and a problem exclude each other: the parser must give exactly one of the two.
        EXPECT_EQ(header.has_value(), c.problem.isEmpty());
        if (header) {
            EXPECT_EQ(header->chip_id, c.chip_id);
            // The header holds a code for the flash size, not a number of bytes. The fixture
            // images declare 4 MB.
            EXPECT_EQ(flash_bytes_for_code(header->flash_size_code), 4 * 1024 * 1024);
        }
    }
}

TEST(PartitionTable, GoodAndBrokenTables) {
    // The arguments are type, subtype, offset, size and name. This entry covers 0x9000..0xe000 and
    // the application 0x10000..0x150000, so the two do not overlap.
    const QByteArray nvs = partition_entry(1, 2, 0x9000, 0x5000, "nvs");
    const QByteArray app = partition_entry(0, 0x10, 0x10000, 0x140000, "app0");
    QByteArray bad_md5 = table(nvs + app, true);
    // The two entries take 64 bytes and the MD5 marker 16 more, so the digest starts at 80. Byte
    // 84 is inside it: flipping one bit there spoils the digest but leaves the marker and both
    // entries valid.
    bad_md5[64 + 20] = char(bad_md5[64 + 20] ^ 1);
    // The MD5 entry is checked but not counted, so the table that has one still gives 2. Where the
    // data stops matters: 20 bytes hold no entry at all and give "no entries", while 32 + 10 bytes
    // hold one whole entry and give "entry 2 is cut short".
    const struct {
        const char* name;
        QByteArray data;
        QString problem;
        int entries;
    } cases[] = {
        {"two entries", table(nvs + app), "", 2},
        {"with a matching MD5 entry", table(nvs + app, true), "", 2},
        {"an MD5 entry that does not match", bad_md5,
         "has an MD5 entry that does not match its entries", 0},
        {"garbage", QByteArray(3072, 'x'),
         "is not a partition table (entry 1 has no 0xAA50 magic)", 0},
        {"a bad entry after a good one",
         table(nvs + partition_entry(0, 0, 0x10000, 0x1000, "x", 0x1234)),
         "is not a partition table (entry 2 has no 0xAA50 magic)", 0},
        {"erased", QByteArray(3072, char(0xFF)), "is not a partition table (no entries)", 0},
        {"shorter than an entry", nvs.left(20), "is not a partition table (no entries)", 0},
        {"cut short after an entry", nvs + app.left(10), "is truncated (entry 2 is cut short)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString problem;
        const auto entries = parse_partition_table(c.data, &problem);
        EXPECT_EQ(problem, c.problem);
        // A table that was refused counts as 0 entries, so one column serves both outcomes.
        EXPECT_EQ(entries ? int(entries->size()) : 0, c.entries);
    }
}

// Fixture that writes images to a temporary folder and hands their paths to the code under test,
// which reads the files itself. The folder lives as long as one test, so all the cases of a
// table-driven test share it and can see each other's files.
class ImageSet : public ::testing::Test {
  protected:
    // Writes the four images (a name with no data given is not written) and
    // checks them as an ESP32-S3 set.
    QStringList check(const QByteArray& boot, const QByteArray& part, const QByteArray& ota,
                      const QByteArray& app, quint32 app_address = 0x10000) {
        // Null and empty differ here. QByteArray() is null, so the path is passed on without a
        // file being written. QByteArray("") is empty but not null, so a file of 0 bytes is
        // written. The missing bootloader and the empty application depend on this.
        const auto image = [this](const char* name, const QByteArray& data, quint32 address,
                                  const char* label, ImageFacts::Kind kind) {
            return ImageFacts{kind, address,
                              data.isNull() ? tree_.path(name) : tree_.write(name, data),
                              QString::fromLatin1(label), false};
        };
        // Only the application's address can vary. The others stay at 0x0, 0x8000 and 0xE000, so a
        // case causes an overlap through the size of an image or the contents of the table.
        return check_images(
            {image("boot.bin", boot, 0x0, "Bootloader", ImageFacts::Kind::Bootloader),
             image("part.bin", part, 0x8000, "Partition", ImageFacts::Kind::PartitionTable),
             image("ota.bin", ota, 0xE000, "OTA data", ImageFacts::Kind::OtaData),
             image("app.bin", app, app_address, "Application", ImageFacts::Kind::Application)},
            "esp32s3");
    }
    testing::TempTree tree_;
};

// Each case changes one thing in a set that is otherwise good, so the problem reported can only
// come from that change.
TEST_F(ImageSet, WhatWouldNotBootIsFoundBeforeAnythingIsWritten) {
    const QByteArray boot = app_image(16384, 1);
    const QByteArray part = testing::partition_table_with_otadata();
    const QByteArray ota = QByteArray(8192, char(0xFF));
    const QByteArray app = app_image(65536, 2);
    QByteArray eight_mb_boot = boot;
    // The high half of byte 3 is the flash size code. 3 means 8 MB, where the fixture's own header
    // says 4 MB.
    eight_mb_boot[3] = 0x30;
    // The application at 0x3F8000 is 0x10000 long and ends at 0x408000, which is 0x8000 past a 4
    // MB flash but well inside 8 MB. The bootloader of 0x9000 bytes runs 0x1000 into the table at
    // 0x8000. In the overlapping table, nvs covers 0x9000..0xe000 and so contains all of otadata.
    const struct {
        const char* name;
        QByteArray boot, part, ota, app;
        quint32 app_address;
        QString problem;  // empty: none at all; else a part of the one problem
    } cases[] = {
        {"a good set", boot, part, ota, app, 0x10000, ""},
        {"an empty application", boot, part, ota, QByteArray(""), 0x10000,
         "Application " + tree_.path("app.bin") + " is empty"},
        {"a missing bootloader", QByteArray(), part, ota, app, 0x10000,
         "Bootloader " + tree_.path("boot.bin") + " does not exist"},
        {"an application for another chip", boot, part, ota, app_image(65536, 2, "esp32c3"),
         0x10000, "is an image for ESP32-C3, not for ESP32-S3"},
        {"a garbage partition table", boot, QByteArray(3072, 'x'), ota, app, 0x10000,
         "is not a partition table"},
        {"an application larger than its partition", boot, part, ota,
         app_image(0x140000 + 16, 2), 0x10000, "is larger than its partition app0"},
        {"an application past the end of the flash", boot, part, ota, app_image(65536, 2),
         0x3F8000, "does not fit the 4 MB flash"},
        {"a bootloader over the partition table", app_image(0x9000, 1), part, ota, app, 0x10000,
         "Bootloader (0x0..0x9000) overlaps Partition"},
        {"partitions that overlap", boot,
         table(partition_entry(1, 2, 0x9000, 0x5000, "nvs") +
               partition_entry(1, 0, 0xB000, 0x2000, "otadata") +
               partition_entry(0, 0x10, 0x10000, 0x140000, "app0")),
         ota, app, 0x10000, "partition otadata (0xb000..0xd000) overlaps partition nvs"},
        {"an 8 MB flash takes a larger application", eight_mb_boot, part, ota, app_image(65536, 2),
         0x3F8000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder. Without this, the missing bootloader would be found as the
        // file left by the case before it. The other three images have data in every case and are
        // simply overwritten.
        QFile::remove(tree_.path("boot.bin"));
        const QStringList problems = check(c.boot, c.part, c.ota, c.app, c.app_address);
        if (c.problem.isEmpty()) {
            EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
        } else {
            // Exactly one problem is allowed: a fault must not set off follow-on complaints, for
            // example about partitions when the table itself is garbage. It is an ASSERT because
            // first() needs an item.
            ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
            EXPECT_TRUE(problems.first().contains(c.problem)) << problems.first().toStdString();
        }
    }
}

// What the Firmware tab draws: each image and partition with its place,
// the flash size and where it came from, the problems on their regions.
TEST_F(ImageSet, TheLayoutPlacesEveryRegionAndMarksTheFaultyOnes) {
    // Unlike the helper in check(), this one writes every file, as no image is missing here.
    const auto image = [this](const char* name, const QByteArray& data, quint32 address,
                              const char* label, ImageFacts::Kind kind) {
        return ImageFacts{kind, address, tree_.write(name, data), QString::fromLatin1(label),
                          false};
    };
    // The bootloader is 0x9000 bytes long, so it covers the start of the table at 0x8000. There is
    // no OTA data image: a layout can be made from an incomplete set.
    const QList<ImageFacts> images{
        image("boot.bin", app_image(0x9000, 1), 0x0, "Bootloader", ImageFacts::Kind::Bootloader),
        image("part.bin", testing::partition_table_with_otadata(), 0x8000, "Partition",
              ImageFacts::Kind::PartitionTable),
        image("app.bin", app_image(65536, 2), 0x10000, "Application",
              ImageFacts::Kind::Application)};
    FlashLayout layout = flash_layout(images);
    // No board size is passed in, so the size comes from the bootloader's header.
    EXPECT_EQ(layout.flash_size, 4 * 1024 * 1024);
    EXPECT_EQ(layout.flash_size_source, "the bootloader's header");
    ASSERT_EQ(layout.images.size(), 3);
    // The regions keep the order of the list passed in, so index 2 is the application.
    EXPECT_EQ(layout.images[2].start, 0x10000u);
    EXPECT_EQ(layout.images[2].size, 65536u);
    EXPECT_EQ(layout.images[2].detail, "app.bin");
    EXPECT_TRUE(layout.images[0].problems.isEmpty());  // the later one carries the overlap
    ASSERT_EQ(layout.images[1].problems.size(), 1);
    EXPECT_TRUE(layout.images[1].problems.first().startsWith("Bootloader (0x0..0x9000) overlaps"));
    ASSERT_FALSE(layout.partitions.isEmpty());
    QStringList kinds;
    for (const FlashRegion& partition : layout.partitions) {
        kinds << partition.detail;
    }
    // The detail of a partition is its type and subtype in words: type 0 with subtype 0x10 is
    // app/ota_0, type 1 with subtype 0 is data/ota.
    EXPECT_TRUE(kinds.contains("app/ota_0")) << kinds.join(' ');
    EXPECT_TRUE(kinds.contains("data/ota")) << kinds.join(' ');

    // The board's own size wins: a 1 MB flash leaves the application's
    // partition hanging past its end.
    layout = flash_layout(images, 1024 * 1024);
    EXPECT_EQ(layout.flash_size_source, "the board");
    EXPECT_TRUE(layout.problems().join('\n').contains("ends past the end of the 1 MB flash"))
        << layout.problems().join('\n');

    // A table that does not decode: said once, no partitions drawn.
    tree_.write("part.bin", QByteArray(100, 'x'));
    // The list of images is the same as before and only the file on disk has changed, so this
    // relies on flash_layout reading the files again on each call.
    layout = flash_layout(images);
    EXPECT_TRUE(layout.partitions.isEmpty());
    EXPECT_TRUE(layout.table_problem.contains("is not a partition table")) << layout.table_problem;
}

TEST(FlashSize, IsReadFromEsptoolsFlashIdOutput) {
    // The size has to be picked out of several lines, without taking the 4016 of the device line
    // for it.
    EXPECT_EQ(detected_flash_size("Manufacturer: c8\nDevice: 4016\nDetected flash size: 4MB\n"),
              4 * 1024 * 1024);
    EXPECT_EQ(detected_flash_size("Detected flash size: 512KB"), 512 * 1024);
    EXPECT_EQ(detected_flash_size("Detected flash size: Unknown"), std::nullopt);
    // A number that parses is not enough. This one would be about 105 million million bytes, far
    // beyond any 32-bit flash address, and the 0 MB below is refused as well.
    EXPECT_EQ(detected_flash_size("Detected flash size: 99999999MB"), std::nullopt);
    EXPECT_EQ(detected_flash_size("Detected flash size: 0MB"), std::nullopt);
    // The text for people has a space before the unit, while esptool's output has none.
    EXPECT_EQ(flash_size_text(16 * 1024 * 1024), "16 MB");
}

TEST_F(ImageSet, AnImageThatCannotBeReadIsNamed) {
    // File permissions do not stop root from reading, so the test must run without those rights.
    // This comes before the file is made, and when it gives false the test ends without checking
    // anything.
    if (!testing::continue_unprivileged()) {
        return;
    }
    const QString app = tree_.write("locked.bin", app_image(1024, 1));
    // Only the owner's write permission is left, so the file exists and has a size but cannot be
    // opened for reading.
    QFile::setPermissions(app, QFileDevice::WriteOwner);
    const QStringList problems =
        check_images({{ImageFacts::Kind::Application, 0x10000, app, "Application", false}}, "esp32s3");
    // The image inside is valid and the set has no other members, so the one problem must be about
    // reading the file. Images that were not listed are not reported as missing.
    ASSERT_EQ(problems.size(), 1);
    EXPECT_TRUE(problems.first().contains("cannot be read")) << problems.first().toStdString();
}

}  // namespace
}  // namespace skarvel
