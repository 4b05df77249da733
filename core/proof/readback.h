#pragma once

// Whether a key file is the key a board encrypts with, found out without
// reading the key (a burned key cannot be read): whole encryption units are
// read back raw from where the bootloader, the partition table and the
// application start, and each is classified as erased, plaintext firmware,
// firmware that decrypts with the key file, or neither. "Decrypts" takes
// more than one magic byte: an image header for this chip, or a partition
// table whose entries and MD5 entry check out.
//
// The same test proves an offline copy: its first unit must decrypt with
// the key file, at its address, to what belongs there.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "core/engine_options.h"
#include "core/firmware/firmware_set.h"
#include "core/firmware/image_check.h"

namespace skarvel {

enum class RegionContent {
    Erased,     // all 0xFF
    Plaintext,  // valid as it is
    Decrypts,   // valid once decrypted with the key file
    Foreign,    // neither: another key, another chip, or damaged
};

// The bytes read back at one place, and what they were found to be.
struct RegionCheck {
    quint32 address = 0;
    ImageFacts::Kind kind = ImageFacts::Kind::Application;
    RegionContent content = RegionContent::Foreign;
};

struct FlashCheck {
    // Empty when the flash was read; else why not.
    QString failure;
    // The read was refused because the board is in Secure Download Mode.
    bool secure_download = false;
    QList<RegionCheck> regions;

    bool read() const { return failure.isEmpty(); }
    // Something decrypts with the key file and nothing is foreign.
    bool key_matches() const;
    // Some region is neither plaintext, erased nor decrypts with the key file.
    bool foreign() const;
    // Bootloader, partition table and application all decrypt with the key file.
    bool firmware_decrypts() const;
    // What the flash holds, in words, e.g. "firmware that decrypts with
    // key.bin", "nothing (erased)", "plaintext firmware".
    QString describe(const QString& key_file) const;
};

// The places read back on a chip: the bootloader (one unit), the partition
// table (its whole sector less the reserved end) and the application (one
// unit; at 0x10000 here, read where the board's table read back puts it).
struct ReadbackRegion {
    quint32 address;
    int size;
    ImageFacts::Kind kind;
};
QList<ReadbackRegion> readback_regions(const QString& chip);

// What `raw`, read at a region, is: `decrypted` is the same bytes decrypted
// with the key file (absent: not decrypted, or could not be).
RegionContent classify_region(ImageFacts::Kind kind, const QByteArray& raw,
                              const std::optional<QByteArray>& decrypted, const QString& chip);

// Whether `data` is valid as what lies at a region of `kind`: an image
// header for the chip, a partition table with a matching MD5 entry.
bool valid_region(ImageFacts::Kind kind, const QByteArray& data, const QString& chip,
                  bool md5_required = true);

// Reads the regions from the board on `port` as they are, without a key:
// each is erased, plaintext or foreign. Never writes to the board.
FlashCheck read_flash_regions(const QString& port, const EngineOptions& options);

// Reads the regions from the board on `port` and classifies them. Never
// writes to the board; leaves it in its bootloader.
FlashCheck check_flash_key(const QString& port, const QString& key_file,
                           const EngineOptions& options);

// Why the offline copy `copy` (for `kind` at its address) was not made with
// `key_file` for this chip and address; empty when it was. Where the
// plaintext it was made from lies beside it, the decrypted unit must equal it.
QString copy_key_problem(const FlashImage& copy, ImageFacts::Kind kind, const QString& key_file,
                         const EngineOptions& options);

// espsecure's decryption of `data` (whole 16-byte blocks) as it lies at
// `address`, with `key_file`; absent when espsecure failed (`problem` says why).
std::optional<QByteArray> decrypt_flash_bytes(const QByteArray& data, quint32 address,
                                              const QString& key_file,
                                              const EngineOptions& options, QString* problem);

}  // namespace skarvel
