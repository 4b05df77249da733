#pragma once

// The four images of an Arduino build (bootloader, partition table, OTA data
// boot_app0, application): where each goes in flash, the encrypted copy's
// name, the OTA-data test on a partition table, finding boot_app0.bin, the
// scan of a build folder and the check before an operation.

#include <QList>
#include <QString>
#include <optional>

#include "core/flash_image.h"
#include "core/log_sink.h"
#include "core/partitions/image_places.h"

namespace skarvel {

// The four firmware paths; empty text means not found or not given.
struct FirmwareSet {
    QString bootloader;
    QString partition;
    QString boot_app0;
    QString app;

    int count() const;
};

// The path with its final ".bin" replaced by ".enc.bin"; absent for a path
// that does not end in ".bin".
std::optional<QString> encrypted_copy_name(const QString& path);

// The copy's name for one board: in `subfolder` (its MAC) beside the image,
// so that copies for two boards never overwrite each other; as
// encrypted_copy_name when `subfolder` is empty. A path that is a copy
// already stays as it is.
std::optional<QString> board_copy_name(const QString& path, const QString& subfolder);

// The plaintext image an encrypted copy was made from, where it still lies
// beside it, or beside the board's own folder of copies (a key per board: a
// folder named after its MAC, twelve hex digits); empty where there is none,
// or `copy_path` is no ".enc.bin".
QString copy_source(const QString& copy_path);

// The partition table at `partition_path`, a copy's read from its
// plaintext (copy_source); absent, with `problem` set, where there is none
// or it does not decode.
std::optional<QList<PartitionEntry>> table_at_hand(const QString& partition_path,
                                                   QString* problem);

// Where the images of a set go, by the table at hand: image_places() of it,
// or the usual addresses where there is none or it does not decode.
ImagePlaces image_places_for(const QString& partition_path, bool boot_app0, bool app);

// True when the partition-table file names an OTA-data partition (by its
// label, or a data/ota entry), wherever it lies. Absent,
// empty or non-file paths give false; a file that exists but cannot be read
// throws PermissionDenied or FileError.
bool partition_has_otadata(const QString& partition_path);
// Where that OTA-data partition lies; absent as above.
std::optional<quint32> otadata_offset(const QString& partition_path);

// A boot_app0.bin in the folder, else the first (by path, folder by folder)
// in the Arduino ESP32 package folder; empty text when there is none.
QString find_boot_app0(const QString& search_dir = {});

// The Arduino ESP32 package folder: under LOCALAPPDATA where Windows sets
// it, else the Arduino IDE's data folder of the platform.
QString arduino_package_dir();

// What a file of an Arduino build is, by its name: the image it is, a
// ".bin" that may be the application when nothing better is found, or none
// (an encrypted copy, a merged image, not a .bin).
enum class ImageRole { None, Bootloader, Partition, BootApp0, App, AnyApp };
ImageRole image_role(const QString& file_name);
// Puts `path` where `role` says in `set` (AnyApp only into an empty app).
void place_image(FirmwareSet* set, ImageRole role, const QString& path);

// The images among the given files (dropped on the window), by the same
// names a scan goes by.
FirmwareSet firmware_from_files(const QStringList& paths);

FirmwareSet scan_arduino_bins(const QString& search_dir = QStringLiteral("."),
                              const LogFn& log_fn = {});

// Each required image the set lacks, named with its path where one was
// given: "bootloader (none given)", "application /build/app.bin (no such
// file)"; boot_app0 only where the partition table has OTA data. Empty:
// complete.
QStringList missing_firmware(const FirmwareSet& set);

// `chip` gives the addresses the log's hint names (empty: the default chip).
bool validate_firmware_set(const FirmwareSet& set, bool require_all = true,
                           const LogFn& log_fn = {}, const QString& chip = {});

// The images that exist, in flash order. With `encrypted`, each image whose
// encrypted copy exists is replaced by the copy.
QList<FlashImage> _collect_flash_images(const FirmwareSet& set, bool encrypted = false,
                                        const QString& chip = {});

}  // namespace skarvel
