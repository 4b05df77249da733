#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, then builds the
# fuzz targets and replays their seed corpus.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
# The benchmarks are built by scripts/bench.sh, in an optimised tree of their own.
cmake_args=(-DSKARVEL_BUILD_BENCH=OFF)
if [ "${1:-}" = "--sanitize" ]; then
    build="$root/build-asan"
    cmake_args+=(-DSKARVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    shift
fi

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$build" "${cmake_args[@]}"
(cd "$build" && ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@")
# The fuzz targets are built (clang, a tree of their own) and replay their
# seeds; scripts/fuzz.sh without --seeds-only fuzzes each for a minute.
"$root/scripts/fuzz.sh" --seeds-only
