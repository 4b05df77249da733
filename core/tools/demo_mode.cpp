#include "core/tools/demo_mode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace skarvel {

bool demo_mode() {
    return !qEnvironmentVariableIsEmpty("SKARVEL_SIM_DIR");
}

QStringList simulated_ports() {
    if (!demo_mode()) {
        return {};
    }
    // The simulator keeps one JSON record per board, naming its port.
    const QDir boards(qEnvironmentVariable("SKARVEL_SIM_DIR") + QStringLiteral("/boards"));
    QStringList ports;
    for (const QString& name : boards.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(boards.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString port = QJsonDocument::fromJson(file.readAll())
                                 .object()
                                 .value(QStringLiteral("port"))
                                 .toString();
        if (!port.isEmpty()) {
            ports.append(port);
        }
    }
    ports.sort();
    return ports;
}

QString demo_firmware_folder() {
    if (!demo_mode()) {
        return {};
    }
    const QString folder =
        QDir(qEnvironmentVariable("SKARVEL_SIM_DIR")).filePath(QStringLiteral("firmware"));
    return QFileInfo(folder).isDir() ? QDir::toNativeSeparators(folder) : QString();
}

QString demo_build_folder(const QString& chip) {
    const QString firmware = demo_firmware_folder();
    if (firmware.isEmpty() || chip.isEmpty()) {
        return {};
    }
    const QString folder = QDir(firmware).filePath(chip);
    return QFileInfo(folder).isDir() ? QDir::toNativeSeparators(folder) : QString();
}

QString serial_device(const QString& port) {
    // Only a simulated board's own name is looked up: a link can never send a
    // real port's boot watch to another device.
    if (!simulated_ports().contains(port) || port.contains(QLatin1Char('/')) ||
        port.contains(QLatin1Char('\\'))) {
        return port;
    }
    const QFileInfo link(qEnvironmentVariable("SKARVEL_SIM_DIR") + QStringLiteral("/tty/") + port);
    return link.isSymLink() ? link.symLinkTarget() : port;
}

}  // namespace skarvel
