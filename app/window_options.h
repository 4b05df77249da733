#pragma once

#include <optional>

namespace skarvel {

// `skarvel --help` and `skarvel --version` (also -h, -v) answered on
// standard output with the exit status, before any window or display is
// needed; nothing (the window starts) for any other command line, whose
// arguments go to Qt as they always did (-platform, -style, ...).
std::optional<int> answer_without_window(int argc, char** argv);

}  // namespace skarvel
