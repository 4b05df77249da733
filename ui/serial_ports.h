#pragma once

#include <QStringList>
#include <functional>

namespace skarvel {

// The serial ports present: on Windows every port the system enumerates
// (COM3, ...), elsewhere those of /dev/ttyUSB0, /dev/ttyUSB1, /dev/ttyACM0
// and /dev/ttyACM1 that exist. Duplicates are removed, first position kept;
// a failing enumerator gives an empty list.
QStringList list_serial_ports();

// Test seam: replaces the platform's enumerator (empty function: restore).
using PortEnumerator = std::function<QStringList()>;
void set_port_enumerator(PortEnumerator enumerator);

}  // namespace skarvel
