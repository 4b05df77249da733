#pragma once

// The serial ports a board may be on, with what the system says of each.

#include <QList>
#include <QString>
#include <functional>

namespace skarvel {

struct SerialPortEntry {
    QString name;         // what goes on a tool's command line (COM3, /dev/ttyUSB0)
    QString description;  // the USB device's description; empty when unknown
};

// The serial ports present: on Windows every port the system enumerates,
// elsewhere the USB serial ports (ttyUSB*, ttyACM* and any port with a USB
// vendor id), plus those of /dev/ttyUSB0, /dev/ttyUSB1, /dev/ttyACM0 and
// /dev/ttyACM1 that exist where the system lists nothing for them.
// Duplicates are removed, first position kept; a failing enumerator gives an
// empty list.
QList<SerialPortEntry> list_serial_ports();

// The ports a board may be on now: list_serial_ports(), then in demo mode
// the simulated boards' ports that are not among them. What the window's
// port list and a watch for new boards both use.
QList<SerialPortEntry> present_ports();

// The text a port list shows for a port: its name, then its description.
QString port_label(const SerialPortEntry& port);

// Test seam: replaces the platform's enumerator (empty function: restore).
using PortEnumerator = std::function<QList<SerialPortEntry>()>;
void set_port_enumerator(PortEnumerator enumerator);

}  // namespace skarvel
