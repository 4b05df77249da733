#include "core/constants.h"

namespace skarvel {

const QString VERSION = QStringLiteral(SKARVEL_VERSION);
const QString APP_NAME = QStringLiteral("Skarvel");
const QString COMPANY = QStringLiteral("Skarvel");
const QString TAGLINE = QStringLiteral("Flash encryption for ESP32 boards");
const QString PROJECT_URL = QStringLiteral(SKARVEL_PROJECT_URL);
const QString DONATE_URL = PROJECT_URL + QStringLiteral("/#donate");

const QString DEFAULT_CHIP = QStringLiteral("esp32s2");

// The file names are padded to 27 characters so that the "@" signs line up.
const QString ARDUINO_HINT = QStringLiteral(
    "Arduino firmware \u2014 flash all four binaries:\n"
    "     \u2022 Sketch.ino.bootloader.bin  @ 0x1000\n"
    "     \u2022 Sketch.ino.partitions.bin  @ 0x8000\n"
    "     \u2022 boot_app0.bin              @ 0xE000  (required when otadata partition exists)\n"
    "     \u2022 Sketch.ino.bin             @ 0x10000\n"
    "Before 'Flash & Encrypt': generate key \u2192 burn key to eFuse (or let the tool auto-burn).");

QString hex_address(quint32 address) {
    return QStringLiteral("0x") + QString::number(address, 16);
}

}  // namespace skarvel
