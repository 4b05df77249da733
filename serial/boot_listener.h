#pragma once

// The serial side of the first-boot watch: opens a board's port at the boot
// log's baud rate (waiting for a native-USB port to come back after the
// reset), lets go of DTR and RTS so that the board is not held in reset or
// in its download mode, and reads what the board prints.

#include "core/proof/boot_watch.h"

namespace skarvel {

// A BootListenFn. DTR and RTS that cannot be set (a pseudo-terminal has no
// modem lines) are passed over; a port that never opens is reported.
BootCapture listen_for_boot(const BootListenRequest& request, const CancelToken* cancel);

}  // namespace skarvel
