#!/usr/bin/env bash
# Builds Skarvel (optimised) and runs the benchmarks.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DSKARVEL_BUILD_TESTS=OFF
"$root/build-bench/bench/runner_throughput" "$@"
"$root/build-bench/bench/boot_app0_search"
"$root/build-bench/bench/log_pane_throughput"
"$root/build-bench/bench/cli_flood_memory"
"$root/build-bench/bench/verify_cost"
"$root/bench/tool_start.sh" "$root/build-bench"
