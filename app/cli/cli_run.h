#pragma once

#include <QString>

#include "app/cli/cli_options.h"

namespace skarvel {
class CancelToken;
}

namespace skarvel::cli {

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// A line on standard output or standard error, flushed at once.
void out(const QString& line);
void err(const QString& line);

// Runs a parsed command with standard input, output and error; `cancel` is
// raised by Ctrl+C.
int run(const Command& command, const CancelToken* cancel);

}  // namespace skarvel::cli
