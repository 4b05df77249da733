#include "core/constants.h"

#include "core/chip_profiles.h"

namespace skarvel {

const QString VERSION = QStringLiteral(SKARVEL_VERSION);
const QString APP_NAME = QStringLiteral("Skarvel");
const QString COMPANY = QStringLiteral("Skarvel");
const QString TAGLINE = QStringLiteral("Flash encryption for ESP32 boards");
const QString PROJECT_URL = QStringLiteral(SKARVEL_PROJECT_URL);
const QString DONATE_URL = PROJECT_URL + QStringLiteral("/#donate");

const QString DEFAULT_CHIP = QStringLiteral("esp32s2");

// The file names are padded to 27 characters so that the "@" signs line up.
QString arduino_hint(const QString& chip) {
    // No columns to line up: a message box shows this in a proportional font.
    return QStringLiteral(
               "Arduino firmware \u2014 flash all four binaries (addresses for the %1):\n"
               "  \u2022 Sketch.ino.bootloader.bin at %2\n"
               "  \u2022 Sketch.ino.partitions.bin at %3\n"
               "  \u2022 boot_app0.bin at %4 (needed when the table has an otadata partition)\n"
               "  \u2022 Sketch.ino.bin at %5\n"
               "Before 'Flash & Encrypt': generate key \u2192 burn key to eFuse (or let the tool "
               "auto-burn).")
        .arg(chip_profile(chip).label, hex_address(bootloader_addr(chip)),
             hex_address(ADDR_PARTITION), hex_address(ADDR_OTADATA), hex_address(ADDR_APP));
}

QString hex_address(quint32 address) {
    return QStringLiteral("0x") + QString::number(address, 16);
}

}  // namespace skarvel
