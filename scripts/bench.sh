#!/usr/bin/env bash
# Builds Skarvel (optimised) and runs the benchmarks.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DSKARVEL_BUILD_TESTS=OFF
"$root/build-bench/bench/runner_throughput" "$@"
"$root/build-bench/bench/boot_app0_search"
"$root/build-bench/bench/progress_parse"
"$root/build-bench/bench/log_pane_throughput"
"$root/build-bench/bench/log_pane_throughput" 100000 plain
"$root/build-bench/bench/cli_flood_memory"
"$root/build-bench/bench/verify_cost"
"$root/build-bench/bench/tool_sets"
"$root/build-bench/bench/link_cost"
"$root/build-bench/bench/parallel_boards"
"$root/bench/tool_start.sh" "$root/build-bench"
"$root/build-bench/bench/ledger_stress"
# The device ledger at production size: SQLite, and PostgreSQL on a server of
# its own (durable, as a station's would be) where the server is installed.
pg="$(mktemp -d /tmp/skarvel-bench-pg-XXXXXX)"
if SKARVEL_PG_FSYNC=on "$root/tests/postgres_server.sh" start "$pg" >/dev/null; then
    trap '"$root/tests/postgres_server.sh" stop "$pg"' EXIT
    "$root/build-bench/bench/ledger_scale" --postgres "$pg" --database skarvel_tests
else
    "$root/build-bench/bench/ledger_scale"
fi
