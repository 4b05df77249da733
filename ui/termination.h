#pragma once

// A log-out (SIGHUP) or a termination request (SIGTERM) closes the window
// the way its Close button does, without the question nobody is there to
// answer: a running operation is cancelled where it can be, an eFuse burn
// sequence runs to its end, then the application quits.

namespace skarvel {

class MainWindow;

// Installs the handlers (POSIX; elsewhere nothing), on the GUI thread,
// after the window exists; a later call makes another window the one closed.
void close_on_termination_signals(MainWindow* window);

}  // namespace skarvel
