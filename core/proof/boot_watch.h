#pragma once

// Watching a board's first boot after a write: what it prints on its serial
// port in the seconds after the reset, and what that says. Reading the port
// needs Qt Serial Port, which the engine does not link: front ends hand the
// engine a listener (`BootListenFn`); the verdict is worked out here, from
// the bytes alone.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace skarvel {

class CancelToken;

// The boot log's baud rate: what the ROM prints at (115200; 74880 on an
// ESP32-C2 with a 26 MHz crystal).
inline constexpr qint32 BOOT_LOG_BAUD = 115200;
inline constexpr qint32 BOOT_LOG_BAUD_C2_26MHZ = 74880;
// How long the log is read, and how long a native-USB port (which goes away
// while the chip resets) may take to come back.
inline constexpr int BOOT_LISTEN_SECONDS = 5;
inline constexpr int BOOT_PORT_RETURN_SECONDS = 3;

struct BootListenRequest {
    QString port;
    qint32 baud = BOOT_LOG_BAUD;
    int listen_ms = BOOT_LISTEN_SECONDS * 1000;
    int reappear_ms = BOOT_PORT_RETURN_SECONDS * 1000;
};

struct BootCapture {
    bool opened = false;
    QString problem;  // why the port could not be opened
    QByteArray bytes;
};

// Opens the port, reads for `listen_ms` (or until cancelled) and closes it.
using BootListenFn =
    std::function<BootCapture(const BootListenRequest& request, const CancelToken* cancel)>;

enum class BootVerdict {
    Boots,     // the bootloader said encryption is on, or the application spoke
    BootLoop,  // invalid header, flash read error, a bad partition table, a ROM banner again
    Silent,    // nothing readable heard
};

struct BootReport {
    BootVerdict verdict = BootVerdict::Silent;
    QString summary;    // the verdict in words, with what it can mean
    QStringList lines;  // the readable lines heard, as the board printed them
    int unreadable = 0; // lines that were not text
};

// What a captured boot log says.
BootReport judge_boot_log(const QByteArray& bytes);

// The boot log's baud rate for a chip: `setting` when it is a number; else
// 74880 on an ESP32-C2 whose connect lines (`tool_output`) name a 26 MHz
// crystal, else 115200.
qint32 boot_log_baud(const QString& chip, const QString& tool_output, const QString& setting);

}  // namespace skarvel
