#include "serial/port_list.h"

#include <QFileInfo>
#include <algorithm>
#include <QSerialPortInfo>

#include "core/tools/demo_mode.h"

namespace skarvel {

namespace {

// The maker is appended only where the description lacks it, ignoring case: "USB Serial" from
// "Acme" gives "USB Serial (Acme)", while "ACME USB Serial" stays as it is.
QString description_of(const QSerialPortInfo& info) {
    QString text = info.description().trimmed();
    const QString maker = info.manufacturer().trimmed();
    if (text.isEmpty()) {
        text = maker;
    } else if (!maker.isEmpty() && !text.contains(maker, Qt::CaseInsensitive)) {
        text += QStringLiteral(" (%1)").arg(maker);
    }
    return text;
}

QList<SerialPortEntry> platform_ports() {
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
        ports << SerialPortEntry{info.portName(), description_of(info)};
#else
        // Built-in UARTs (ttyS*) are listed by the dozen and never hold a board.
        const QString name = info.portName();
        if (name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM")) ||
            info.hasVendorIdentifier()) {
            // The full device path, not portName(): the fixed names below are compared with it,
            // and a bare "ttyUSB0" would let /dev/ttyUSB0 be listed twice.
            ports << SerialPortEntry{info.systemLocation(), description_of(info)};
        }
#endif
    }
#ifndef Q_OS_WIN
    // Where the system's device database is not available (a container, a
    // minimal system), the usual device nodes are still tried.
    for (const char* fixed : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyACM1"}) {
        const QString name = QString::fromLatin1(fixed);
        const bool listed = std::any_of(ports.cbegin(), ports.cend(),
                                        [&name](const SerialPortEntry& p) { return p.name == name; });
        if (!listed && QFileInfo::exists(name)) {
            ports << SerialPortEntry{name, {}};
        }
    }
#endif
    return ports;
}

PortEnumerator& enumerator() {
    static PortEnumerator current;
    return current;
}

}  // namespace

void set_port_enumerator(PortEnumerator replacement) {
    enumerator() = std::move(replacement);
}

QList<SerialPortEntry> list_serial_ports() {
    QList<SerialPortEntry> listed;
    try {
        // An empty function means the platform's list. The first call of enumerator() fetches the
        // function, the second pair of parentheses runs it.
        listed = enumerator() ? enumerator()() : platform_ports();
    } catch (...) {
        return {};
    }
    QList<SerialPortEntry> ports;
    for (const SerialPortEntry& port : listed) {
        const bool seen = std::any_of(ports.cbegin(), ports.cend(),
                                      [&port](const SerialPortEntry& p) { return p.name == port.name; });
        if (!seen && !port.name.isEmpty()) {
            ports << port;
        }
    }
    return ports;
}

QString port_label(const SerialPortEntry& port) {
    return port.description.isEmpty() ? port.name
                                      : QStringLiteral("%1 \u2014 %2").arg(port.name, port.description);
}

QList<SerialPortEntry> present_ports() {
    QList<SerialPortEntry> ports = list_serial_ports();
    // In demo mode the simulated boards follow the real ports.
    for (const QString& simulated : simulated_ports()) {
        // A real port of the same name wins and keeps its description.
        if (std::none_of(ports.cbegin(), ports.cend(),
                         [&simulated](const SerialPortEntry& p) { return p.name == simulated; })) {
            ports << SerialPortEntry{simulated, {}};
        }
    }
    return ports;
}

}  // namespace skarvel
