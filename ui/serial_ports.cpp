/*
 * Lists ports through one replaceable function shared by the whole process, falling back to the
 * platform's own list when none is set.
 */
#include "ui/serial_ports.h"

#include <QFileInfo>

#ifdef Q_OS_WIN
#include <QSerialPortInfo>
#endif

namespace skarvel {

namespace {

QStringList platform_ports() {
    QStringList ports;
#ifdef Q_OS_WIN
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        ports << info.portName();
    }
#else
    for (const char* name : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyACM1"}) {
        if (QFileInfo::exists(QString::fromLatin1(name))) {
            ports << QString::fromLatin1(name);
        }
    }
#endif
    return ports;
}

// Returned by reference so that the setter can assign to it; no lock guards it, so set it before
// other threads list ports.
PortEnumerator& enumerator() {
    static PortEnumerator current;
    return current;
}

}  // namespace

void set_port_enumerator(PortEnumerator replacement) {
    enumerator() = std::move(replacement);
}

QStringList list_serial_ports() {
    QStringList ports;
    try {
        // An empty std::function tests false, which selects the platform's list.
        ports = enumerator() ? enumerator()() : platform_ports();
    } catch (...) {
        return {};
    }
    ports.removeDuplicates();
    return ports;
}

}  // namespace skarvel
