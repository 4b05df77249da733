// pellmark_cli_v3: every operation of Skarvel without a window.

#include <QCoreApplication>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/cli/cli_options.h"
#include "app/cli/cli_run.h"
#include "app/process_start.h"
#include "core/cancel_token.h"
#include "core/constants.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

skarvel::CancelToken cancel_token;

// Ctrl+C, a hang-up (the terminal closed) or a termination request: stop
// the running tool and start nothing further, but never cut an eFuse burn
// short, nor the burns that must follow it. A second signal changes nothing.
extern "C" void on_interrupt(int) {
    cancel_token.request();
    const char* message = cancel_token.in_uninterruptible_step()
                              ? "\nCancel requested: an eFuse burn is in progress and is never "
                                "interrupted; stopping when it has ended.\n"
                              : "\nCancel requested: stopping the running tool; no further step "
                                "will start.\n";
#ifdef Q_OS_UNIX
    [[maybe_unused]] const auto written = ::write(2, message, std::strlen(message));
#else
    std::fputs(message, stderr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // `pellmark_cli_v3 --run-tool=<tool> ...` hosts a device tool, exactly as
    // the window's executable does, and never returns from here.
    skarvel::start_process(argc, argv);

    QCoreApplication app(argc, argv);  // the process runner wants one
    QCoreApplication::setApplicationName(skarvel::APP_NAME);
    QCoreApplication::setOrganizationName(skarvel::COMPANY);
    QCoreApplication::setApplicationVersion(skarvel::VERSION);

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    const skarvel::cli::Parsed parsed = skarvel::cli::parse(args);
    if (!parsed.command) {
        std::fprintf(stderr, "error: %s\n", parsed.error.toUtf8().constData());
        return skarvel::cli::EXIT_USAGE;
    }

#ifdef Q_OS_UNIX
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // A reader that went away (a pipe into `head`, a closed terminal) must not
    // end the process in the middle of a burn sequence: writes then fail
    // quietly and the sequence runs to its end.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
#else
    std::signal(SIGINT, on_interrupt);
#endif
    return skarvel::cli::run(*parsed.command, &cancel_token);
}
