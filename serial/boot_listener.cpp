#include "serial/boot_listener.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

#include "core/cancel_token.h"
#include "core/tools/demo_mode.h"

namespace skarvel {

namespace {

constexpr int RETRY_MS = 100;
constexpr int POLL_MS = 100;
// A boot log is a few KiB; a board that floods its port must not fill memory.
constexpr qsizetype MAX_CAPTURE = 256 * 1024;

bool stopped(const CancelToken* cancel) {
    return cancel != nullptr && cancel->requested();
}

}  // namespace

BootCapture listen_for_boot(const BootListenRequest& request, const CancelToken* cancel) {
    BootCapture capture;
    QSerialPort port;
    port.setPortName(serial_device(request.port));
    QElapsedTimer clock;
    clock.start();
    // Only reading: nothing is ever sent to the board.
    while (!port.open(QIODevice::ReadOnly)) {
        if (clock.elapsed() >= request.reappear_ms || stopped(cancel)) {
            capture.problem = port.errorString();
            return capture;
        }
        QThread::msleep(RETRY_MS);
    }
    capture.opened = true;
    const bool configured = port.setBaudRate(request.baud) && port.setDataBits(QSerialPort::Data8) &&
                            port.setParity(QSerialPort::NoParity) &&
                            port.setStopBits(QSerialPort::OneStop) &&
                            port.setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        capture.problem = QStringLiteral("the port took no %1 baud setting (%2)")
                              .arg(request.baud)
                              .arg(port.errorString());
    }
    // Some systems raise RTS alone on opening, which on the usual auto-reset
    // circuit holds the chip in reset (EN low). RTS goes first: dropping DTR
    // while RTS is still up would pull EN low and restart the board, perhaps
    // in the middle of its first boot. On a line without modem lines this
    // fails, harmlessly.
    port.setRequestToSend(false);
    port.setDataTerminalReady(false);
    port.clearError();
    QElapsedTimer listening;
    listening.start();
    while (listening.elapsed() < request.listen_ms && !stopped(cancel)) {
        if (port.waitForReadyRead(POLL_MS)) {
            capture.bytes += port.readAll();
            if (capture.bytes.size() > MAX_CAPTURE) {
                capture.bytes.truncate(MAX_CAPTURE);
                break;
            }
        } else if (port.error() == QSerialPort::ResourceError) {
            break;  // the port went away (unplugged, or re-enumerating again)
        } else {
            port.clearError();
        }
    }
    capture.bytes += port.readAll().left(qMax<qsizetype>(0, MAX_CAPTURE - capture.bytes.size()));
    port.close();
    return capture;
}

}  // namespace skarvel
