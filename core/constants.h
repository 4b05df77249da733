#pragma once

// Values the rest of Skarvel treats as fixed: product identity, device
// defaults and the flash layout of an Arduino firmware set.

#include <QString>
#include <QtGlobal>

namespace skarvel {

extern const QString VERSION;
extern const QString APP_NAME;
extern const QString COMPANY;
extern const QString TAGLINE;
// Home page; a build setting (SKARVEL_PROJECT_URL) so that forks can point it elsewhere.
extern const QString PROJECT_URL;
extern const QString DONATE_URL;

extern const QString DEFAULT_CHIP;
inline constexpr int DEFAULT_FLASH_BAUD = 115200;

inline constexpr quint32 ADDR_PARTITION = 0x8000;
inline constexpr quint32 ADDR_OTADATA = 0xE000;
inline constexpr quint32 ADDR_APP = 0x10000;

// A flash address as tool command lines and log lines write it: lower-case
// hexadecimal, "0x" prefix, no leading zeros (0x0, 0x1000, 0xe000).
QString hex_address(quint32 address);

// Logged line by line when a firmware set is incomplete, and closes the
// validation message for one. Six lines, no trailing line feed.
// What an Arduino build must give, with the flash addresses of `chip` (empty:
// the default chip), one image per line.
QString arduino_hint(const QString& chip = {});

}  // namespace skarvel
