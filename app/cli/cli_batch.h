#pragma once

// One operation on several boards at once from the command line: `-p` given
// more than once, or `--watch` for boards plugged in while it runs.

#include "app/cli/cli_options.h"
#include "core/operations/board_chip.h"
#include "core/operations/operation_params.h"

namespace skarvel {
class BoardLedger;
class CancelToken;
}  // namespace skarvel

namespace skarvel::cli {

// Whether the command asks for more than one board.
bool is_batch(const Command& command);

// The rules a batch must meet before any board starts; empty when it may.
QString batch_refusal(const Command& command);

// Runs it: every log line with its port in front, a summary table at the
// end; the exit status is 0 only when every board succeeded. `cancel`
// (Ctrl+C) stops every board, burns in progress finishing first, and ends
// a watch. With the chip AUTO_CHIP each board's chip is found out, and its
// images come from `per_chip` where that is not empty.
int run_batch(const Command& command, const OperationParams& params, BoardLedger* ledger,
              const CancelToken* cancel, const FirmwareByChip& per_chip = {});

}  // namespace skarvel::cli
