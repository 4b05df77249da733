#pragma once

// `tools`: the device tool sets found, in the order of trust, with what
// each one's probe learned and the one an operation on a board would run.

#include "app/cli/cli_options.h"

namespace skarvel::cli {

// Text, or JSON with --json; exit status 0 when a set can serve every
// operation, else 1 (with what to run to get one).
int tools_command(const Command& command);

}  // namespace skarvel::cli
