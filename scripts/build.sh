#!/usr/bin/env bash
# Configures and builds Skarvel in build/ (or the directory given as $1; any
# further arguments go to CMake).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true

cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build"
