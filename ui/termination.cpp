#include "ui/termination.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include "ui/main_window.h"

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace skarvel {

#ifdef Q_OS_UNIX

namespace {

// The signal handler may do almost nothing: it writes one byte, and the
// event loop picks the request up from the other end.
int pipe_ends[2] = {-1, -1};
QPointer<MainWindow> target;  // the window a request closes

extern "C" void on_termination(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(pipe_ends[0], &byte, 1);
}

}  // namespace

void close_on_termination_signals(MainWindow* window) {
    target = window;
    if (pipe_ends[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pipe_ends) != 0) {
        return;  // installed already: the request now closes this window
    }
    auto* notifier =
        new QSocketNotifier(pipe_ends[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(pipe_ends[1], &byte, 1);
        if (target) {
            target->close_unattended();
        }
    });
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

#else

void close_on_termination_signals(MainWindow*) {}

#endif

}  // namespace skarvel
