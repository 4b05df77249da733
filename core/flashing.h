#pragma once

// Writing the firmware set to a board in one esptool write-flash run: as
// plaintext (a boot test), as pre-encrypted copies, or as plaintext that the
// chip encrypts while it is written (after making sure its key is burned).
// Each returns the number of images written, 0 on any failure.

#include <QList>
#include <QString>

#include "core/engine_options.h"
#include "core/firmware_set.h"

namespace skarvel {

struct FlashOptions {
    bool encrypted = true;           // write the encrypted copies where they exist
    bool encrypt_on_device = false;  // plain images, encrypted by the chip; wins over `encrypted`
    QString key_file;                // on-chip encryption: burned if no key is programmed
    Protections protections;         // on-chip encryption: burned after a successful write
    QString baud;                    // empty: DEFAULT_FLASH_BAUD
};

int flash_plaintext(const QString& port, const FirmwareSet& set, const QString& baud,
                    const EngineOptions& options);

int flash_encrypt_on_device(const QString& port, const FirmwareSet& set, const QString& key_file,
                            Protections protections, const QString& baud,
                            const EngineOptions& options);

int flash_bins(const QString& port, const FirmwareSet& set, const FlashOptions& flash,
               const EngineOptions& options);

int _flash_images(const QString& port, const QList<FlashImage>& images, bool pre_encrypted,
                  bool encrypt_on_device, const QString& baud, const EngineOptions& options);

int _estimate_flash_minutes(const QList<FlashImage>& images, bool encrypt_on_device);

}  // namespace skarvel
