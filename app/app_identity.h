#pragma once

namespace skarvel {

// Who the window's process is to the desktop: its names, its version, the
// desktop entry it belongs to, and its icon (the installed theme icon
// "skarvel", else the logo among its own resources).
void set_application_identity();

}  // namespace skarvel
