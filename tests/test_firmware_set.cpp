// The firmware set: partition tables, encrypted-copy names, finding
// boot_app0.bin, scanning a build folder, validation and the image list.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/constants.h"
#include "core/errors.h"
#include "core/firmware/firmware_set.h"
#include "tests/support/board_test.h"
#include "tests/support/qt_print.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_tree.h"
#include "tests/support/unprivileged.h"

namespace skarvel {
namespace {

using testing::partition_entry;
using testing::TempTree;

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

using testing::ScopedEnv;

TEST(PartitionTable, OtaDataIsFoundByLabelOrByItsTypeWhereverItLies) {
    const QByteArray nvs = partition_entry(1, 2, 0x9000, 0x5000, "nvs");
    const QByteArray app = partition_entry(0, 0x10, 0x10000, 0x100000, "app0");
    const struct {
        const char* name;
        QByteArray table;
        bool ota;
    } cases[] = {
        {"label otadata", nvs + partition_entry(1, 0, 0xE000, 0x2000, "otadata") + app, true},
        {"label otadata anywhere", partition_entry(1, 2, 0x1000, 0x2000, "otadata"), true},
        {"type 1, subtype 0 at 0xE000, any label", partition_entry(1, 0, 0xE000, 0x2000, "x"),
         true},
        // The table's OTA data wherever it puts it, as the bootloader finds it.
        {"type 1, subtype 0 elsewhere", nvs + partition_entry(1, 0, 0x12000, 0x2000, "ota") + app,
         true},
        {"label in capitals", partition_entry(1, 2, 0x9000, 0x2000, "OTADATA"), false},
        {"16-byte label without NUL is read whole",
         partition_entry(1, 2, 0x9000, 0x2000, "otadataotadata12"), false},
        {"bad magic first ends the table",
         partition_entry(1, 2, 0x9000, 0x5000, "nvs", 0xFFFF) +
             partition_entry(1, 0, 0xE000, 0x2000, "otadata"),
         false},
        {"end marker after the entries",
         nvs + app + QByteArray(32, char(0xFF)) + partition_entry(1, 0, 0xE000, 0x2000, "otadata"),
         false},
        {"short tail ignored", nvs + partition_entry(1, 0, 0xE000, 0x2000, "otadata").left(31),
         false},
        {"shorter than one entry", QByteArray("\xaa\x50\x01\x00", 4), false},
        {"empty file", QByteArray(), false},
        {"label bytes above 0x7f", partition_entry(1, 2, 0x9000, 0x2000, "\xff\xfe\x80") + app,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        EXPECT_EQ(partition_has_otadata(tree.write("p.bin", c.table)), c.ota);
    }
    TempTree tree;
    EXPECT_FALSE(partition_has_otadata(""));
    EXPECT_FALSE(partition_has_otadata(tree.path()));  // a folder
    EXPECT_FALSE(partition_has_otadata(tree.path("missing.bin")));
}

TEST(PartitionTable, UnreadableTableIsAFailureNotAnAnswer) {
    if (!testing::continue_unprivileged()) {
        return;
    }
    TempTree tree;
    const QString path = tree.write("p.bin", testing::partition_table_with_otadata());
    QFile::setPermissions(path, QFile::WriteOwner);
    EXPECT_THROW(partition_has_otadata(path), PermissionDenied);
}

TEST(EncryptedCopy, OnlyTheFinalBinChanges) {
    const struct {
        const char* path;
        const char* copy;  // nullptr: none
    } cases[] = {
        {"build/Sketch.ino.bin", "build/Sketch.ino.enc.bin"},
        {"fw.bin.d/app.bin", "fw.bin.d/app.enc.bin"},
        {"a.enc.bin", "a.enc.enc.bin"},
        {"APP.BIN", nullptr},
        {"app.hex", nullptr},
        {"app", nullptr},
    };
    for (const auto& c : cases) {
        const auto copy = encrypted_copy_name(QString::fromLatin1(c.path));
        if (c.copy == nullptr) {
            EXPECT_FALSE(copy.has_value()) << c.path;
        } else {
            EXPECT_EQ(copy.value_or("(none)"), c.copy);
        }
    }
}

class BootApp0 : public ::testing::Test {
  protected:
    // A fake Arduino ESP32 package with boot_app0.bin in several versions.
    void make_package(const QString& root) {
        for (const char* version : {"3.0.0", "2.0.9", "2.0.17"}) {
            tree_.write(root + "/hardware/esp32/" + version + "/tools/partitions/boot_app0.bin",
                        version);
            tree_.write(root + "/hardware/esp32/" + version + "/tools/partitions/default.csv");
        }
        tree_.write(root + "/tools/xtensa/bin/gcc", "not it");
    }
    TempTree tree_;
};

TEST_F(BootApp0, TheBuildFolderComesFirst) {
    ScopedEnv local("LOCALAPPDATA", tree_.path("appdata"));
    make_package("appdata/Arduino15/packages/esp32");
    const QString here = tree_.write("build/boot_app0.bin");
    EXPECT_EQ(find_boot_app0(tree_.path("build")), native(here));
}

TEST_F(BootApp0, PackageVersionsAreOrderedFolderByFolderByCharacterCode) {
    ScopedEnv local("LOCALAPPDATA", tree_.path("appdata"));
    make_package("appdata/Arduino15/packages/esp32");
    tree_.mkdir("build");
    // 2.0.17 sorts before 2.0.9 (character by character), both before 3.0.0.
    EXPECT_EQ(find_boot_app0(tree_.path("build")),
              native(tree_.path("appdata/Arduino15/packages/esp32/hardware/esp32/2.0.17/tools/"
                                "partitions/boot_app0.bin")));
    EXPECT_EQ(find_boot_app0(), find_boot_app0(tree_.path("build")));
}

TEST_F(BootApp0, PathsAreComparedFolderByFolderNotAsWholeTexts) {
    ScopedEnv local("LOCALAPPDATA", tree_.path("appdata"));
    const QString base = "appdata/Arduino15/packages/esp32/";
    // As whole texts "a-b/..." < "a/..." ('-' < '/'); folder by folder "a" < "a-b".
    tree_.write(base + "a-b/boot_app0.bin");
    tree_.write(base + "a/z/boot_app0.bin");
    EXPECT_EQ(find_boot_app0(), native(tree_.path(base + "a/z/boot_app0.bin")));
}

TEST_F(BootApp0, WithoutLocalAppDataTheArduinoDataFolderIsSearched) {
    ScopedEnv local("LOCALAPPDATA", QString());
#ifdef Q_OS_MACOS
    const QString data = QDir::homePath() + "/Library/Arduino15";
#else
    const QString data = QDir::homePath() + "/.arduino15";
#endif
    EXPECT_EQ(arduino_package_dir(), QDir(data).filePath("packages/esp32"));
    const QString found =
        data + "/packages/esp32/hardware/esp32/3.1.0/tools/partitions/boot_app0.bin";
    QDir().mkpath(QFileInfo(found).absolutePath());
    QFile file(found);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(find_boot_app0(), native(found));
    QDir(data).removeRecursively();
    EXPECT_EQ(find_boot_app0(), "");
}

TEST_F(BootApp0, LinkLoopsAndMissingPackagesEndQuietly) {
    ScopedEnv local("LOCALAPPDATA", tree_.path("appdata"));
    EXPECT_EQ(find_boot_app0(), "");
    const QString package = tree_.mkdir("appdata/Arduino15/packages/esp32/tools");
    QFile::link(package, package + "/loop");
    EXPECT_EQ(find_boot_app0(), "");
}

class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        local_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", tree_.path("no-arduino"));
    }
    FirmwareSet scan(const QString& folder) {
        log_.clear();
        return scan_arduino_bins(tree_.path(folder), [this](const QString& l) { log_ << l; });
    }
    QString at(const QString& relative) {
        return native(QDir(tree_.path()).canonicalPath() + "/" + relative);
    }

    TempTree tree_;
    QStringList log_;
    std::unique_ptr<ScopedEnv> local_;
};

TEST(ImageRoles, EachFileIsPlacedByItsNameWhateverTheOrder) {
    const struct {
        const char* name;
        ImageRole role;
    } cases[] = {
        {"Sketch.ino.bootloader.bin", ImageRole::Bootloader},
        {"Sketch.ino.partitions.bin", ImageRole::Partition},
        {"custom.partition.bin", ImageRole::Partition},
        {"boot_app0.bin", ImageRole::BootApp0},
        {"Sketch.ino.bin", ImageRole::App},
        {"SKETCH.INO.BIN", ImageRole::App},
        {"firmware.bin", ImageRole::AnyApp},
        {"Sketch.ino.merged.bin", ImageRole::None},
        {"Sketch.ino.enc.bin", ImageRole::None},
        {"boot_app0.enc.bin", ImageRole::None},
        {"Sketch.ino.elf", ImageRole::None},
        {"bootloader-old.bin", ImageRole::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_role(c.name), c.role) << c.name;
    }
    // Dropped in any order: the sketch's image wins over another .bin.
    for (const QStringList& order :
         {QStringList{"d/firmware.bin", "d/Sketch.ino.bin", "d/boot_app0.bin"},
          QStringList{"d/Sketch.ino.bin", "d/boot_app0.bin", "d/firmware.bin"}}) {
        const FirmwareSet set = firmware_from_files(order);
        EXPECT_EQ(set.app, QDir::toNativeSeparators("d/Sketch.ino.bin"));
        EXPECT_EQ(set.boot_app0, QDir::toNativeSeparators("d/boot_app0.bin"));
        EXPECT_TRUE(set.bootloader.isEmpty());
    }
    EXPECT_EQ(firmware_from_files({"x/other.bin"}).app, QDir::toNativeSeparators("x/other.bin"));
}

TEST_F(Scan, FindsTheFourImagesAndIgnoresTheMergedOne) {
    testing::ArduinoBuild build(tree_);
    tree_.write("build/Sketch.ino.merged.bin", "merged");
    const FirmwareSet set = scan("build");
    EXPECT_EQ(set.bootloader, at("build/Sketch.ino.bootloader.bin"));
    EXPECT_EQ(set.partition, at("build/Sketch.ino.partitions.bin"));
    EXPECT_EQ(set.boot_app0, at("build/boot_app0.bin"));
    EXPECT_EQ(set.app, at("build/Sketch.ino.bin"));
    EXPECT_EQ(log_, (QStringList{"Arduino scan in " + at("build") + ": found 4/4 binaries",
                                 "  bootloader: " + set.bootloader, "  partition: " + set.partition,
                                 "  boot_app0: " + set.boot_app0, "  app: " + set.app}));
}

TEST_F(Scan, TheApplicationIsNeverItsEncryptedCopy) {
    for (const bool copy_first : {true, false}) {
        TempTree tree;
        const QStringList names = copy_first ? QStringList{"Sketch.ino.enc.bin", "Sketch.ino.bin"}
                                             : QStringList{"Sketch.ino.bin", "Sketch.ino.enc.bin"};
        for (const QString& name : names) {
            tree.write("b/" + name);
        }
        const FirmwareSet set = scan_arduino_bins(tree.path("b"));
        EXPECT_TRUE(set.app.endsWith(native("/b/Sketch.ino.bin"))) << set.app.toStdString();
    }
}

TEST_F(Scan, EncryptedCopiesAreNeverTakenAsImages) {
    // Regression: with an application not named *.ino.bin, the copy of
    // boot_app0 (or of the application) could become the application.
    for (const bool copies_first : {true, false}) {
        TempTree tree;
        const QStringList copies{"boot_app0.enc.bin", "app.enc.bin",
                                 "Sketch.ino.bootloader.enc.bin"};
        const QStringList images{"app.bin", "boot_app0.bin", "Sketch.ino.bootloader.bin"};
        for (const QString& name : copies_first ? copies + images : images + copies) {
            tree.write("b/" + name);
        }
        const FirmwareSet set = scan_arduino_bins(tree.path("b"));
        EXPECT_TRUE(set.app.endsWith(native("/b/app.bin"))) << set.app.toStdString();
        EXPECT_TRUE(set.boot_app0.endsWith(native("/b/boot_app0.bin")));
        EXPECT_TRUE(set.bootloader.endsWith(native("/b/Sketch.ino.bootloader.bin")));
    }
}

TEST_F(Scan, NamesOutsideTheRulesAreIgnored) {
    tree_.write("b/bootloader.bin");
    tree_.write("b/partition-table.bin");
    tree_.write("b/notes.txt");
    tree_.write("b/sub/Sketch.ino.bin");  // not searched
    const FirmwareSet set = scan("b");
    EXPECT_EQ(set.count(), 0);
    EXPECT_EQ(log_, QStringList{"Arduino scan in " + at("b") + ": found 0/4 binaries"});
}

TEST_F(Scan, AnyOtherBinaryIsTheApplicationOnlyUntilAnInoBinTurnsUp) {
    tree_.write("b/firmware.bin");
    EXPECT_EQ(scan("b").app, at("b/firmware.bin"));
    tree_.write("b/Sketch.ino.bin");
    EXPECT_EQ(scan("b").app, at("b/Sketch.ino.bin"));
}

TEST_F(Scan, OtaDataWithoutBootApp0IsLookedForInThePackageThenWarned) {
    testing::ArduinoBuild build(tree_, "b");
    QFile::remove(build.set.boot_app0);
    FirmwareSet set = scan("b");
    EXPECT_EQ(set.boot_app0, "");
    EXPECT_EQ(log_.first(), "Arduino scan in " + at("b") + ": found 3/4 binaries");
    EXPECT_EQ(log_.size(), 5);
    EXPECT_EQ(log_.last(), "  WARNING: otadata partition detected but boot_app0.bin not found");

    const QString packaged = tree_.write(
        "no-arduino/Arduino15/packages/esp32/hardware/esp32/3.0.0/tools/partitions/boot_app0.bin");
    set = scan("b");
    EXPECT_EQ(set.boot_app0, native(packaged));
    EXPECT_EQ(set.count(), 4);
}

TEST_F(Scan, AFolderThatDoesNotExistGivesNothingAndLogsNothing) {
    EXPECT_EQ(scan("nowhere").count(), 0);
    EXPECT_TRUE(log_.isEmpty());
}

#ifndef Q_OS_WIN
TEST_F(Scan, LetterCaseFollowsThePlatform) {
    tree_.write("b/SKETCH.INO.BIN");
    EXPECT_EQ(scan("b").count(), 0);
}
#endif

TEST(Validation, MissingImagesThenOtaDataWithTheirMessages) {
    TempTree tree;
    testing::ArduinoBuild build(tree);
    // The hint names the chip's addresses (the default chip's here).
    const QStringList hint = arduino_hint().split('\n');
    const QStringList ota_lines{
        "ERROR: Partition table has 'otadata' at 0xE000 \u2014 boot_app0.bin is required.",
        "  Without it the bootloader cannot select the OTA app slot (chip won't run).",
        "  Copy boot_app0.bin from your Arduino ESP32 package into the build folder,",
        "  or use Scan Arduino Build Folder (auto-finds it)."};
    FirmwareSet no_ota = build.set;
    no_ota.partition = tree.write("plain-table.bin", partition_entry(1, 2, 0x9000, 0x5000, "nvs"));
    no_ota.boot_app0 = tree.path("missing-boot_app0.bin");

    const struct {
        const char* name;
        FirmwareSet set;
        bool valid;
        QStringList log;
    } cases[] = {
        {"complete", build.set, true, {}},
        {"bootloader and application missing",
         {"", build.set.partition, build.set.boot_app0, tree.path("nope.bin")},
         false,
         QStringList{"ERROR: Missing required firmware binaries.", "  Missing: bootloader",
                     "  Missing: application", ""} +
             hint},
        {"OTA data needed but absent",
         {build.set.bootloader, build.set.partition, "", build.set.app},
         false,
         ota_lines},
        {"boot_app0 optional without OTA data, even when it names nothing", no_ota, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList log;
        EXPECT_EQ(validate_firmware_set(c.set, true, [&log](const QString& l) { log << l; }),
                  c.valid);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(validate_firmware_set(c.set), c.valid);  // no sink: the same answer
    }
    EXPECT_TRUE(validate_firmware_set({}, false));
}

TEST(ImageList, AddressesFollowTheChipAndCopiesReplaceImages) {
    TempTree tree;
    testing::ArduinoBuild build(tree);
    const auto addresses = [](const QList<FlashImage>& images) {
        QList<quint32> list;
        for (const auto& image : images) {
            list << image.address;
        }
        return list;
    };
    EXPECT_EQ(addresses(_collect_flash_images(build.set, false, "esp32s3")),
              (QList<quint32>{0x0, 0x8000, 0xE000, 0x10000}));
    EXPECT_EQ(addresses(_collect_flash_images(build.set, false, "esp32p4")).first(), 0x2000u);
    EXPECT_EQ(addresses(_collect_flash_images(build.set, false, "")).first(), 0x1000u);

    const QList<FlashImage> images = _collect_flash_images(build.set);
    EXPECT_EQ(images.at(2), (FlashImage{0xE000, build.set.boot_app0, "OTA data (boot_app0)"}));
    EXPECT_EQ(images.at(0).label, "Bootloader");
    EXPECT_EQ(images.at(1).label, "Partition");
    EXPECT_EQ(images.at(3).label, "Application");

    // Encrypted: an existing copy replaces its image; without one the image stays.
    const QString app_copy = tree.write("build/Sketch.ino.enc.bin");
    FirmwareSet with_enc_input = build.set;
    with_enc_input.bootloader = tree.write("build/already.enc.bin");
    tree.write("build/already.enc.enc.bin");
    const QList<FlashImage> encrypted = _collect_flash_images(with_enc_input, true);
    EXPECT_EQ(encrypted.at(0).path, with_enc_input.bootloader);  // taken unchanged
    EXPECT_EQ(encrypted.at(1).path, build.set.partition);
    EXPECT_EQ(encrypted.at(3).path, app_copy);

    // Missing files are dropped; a path without .bin stays as it is.
    FirmwareSet partial{"", build.set.partition, tree.path("gone.bin"), tree.write("app.hex")};
    const QList<FlashImage> kept = _collect_flash_images(partial, true);
    EXPECT_EQ(addresses(kept), (QList<quint32>{0x8000, 0x10000}));
    EXPECT_EQ(kept.at(1).path, partial.app);
}

}  // namespace
}  // namespace skarvel
