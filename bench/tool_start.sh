#!/usr/bin/env bash
# How long a device tool takes to start when Skarvel hosts it
# (`pellmark_cli_v3 --run-tool=esptool version`, which hosts the tools for
# both front ends when installed; and `skarvel --run-tool=...`), against the
# same packages under a bare interpreter, with the simulator's packages as
# the bundle:
#
#   bench/tool_start.sh BUILD_DIR [RUNS]
#
# The installed tree is copied with plain `cp` (new file times) before it is
# measured, as a user copying an installation would: hash-checked bytecode
# stays valid there. The same copy without bytecode shows what it saves.
set -euo pipefail

build="$(cd "$1" && pwd)"
runs="${2:-20}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python=/usr/bin/python3.11
[ -x "$python" ] || python=/usr/bin/python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
"$root/scripts/bundle-tools.sh" "$work/installed/share/skarvel/esptool" \
    "$root/tools/devicesim" >/dev/null
cp -R "$work/installed" "$work/copied"
cp -R "$work/installed" "$work/uncompiled"
find "$work/uncompiled" -name __pycache__ -type d -prune -exec rm -rf {} +

"$python" - "$runs" "$work" "$python" <<'PY'
import os
import statistics
import subprocess
import sys
import time

runs, work, python = int(sys.argv[1]), sys.argv[2], sys.argv[3]
env = dict(os.environ, NO_COLOR="1")
env.pop("PYTHONPATH", None)


def once_ms(argv, extra_env=None):
    start = time.perf_counter()
    subprocess.run(argv, env=dict(env, **(extra_env or {})), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


# Interleaved, one run of each per round, so that a busy moment of the
# machine weighs on all of them alike.
commands = {
    "bare": ([python, "-m", "esptool", "version"],
             {"PYTHONPATH": f"{work}/copied/share/skarvel/esptool",
              "PYTHONDONTWRITEBYTECODE": "1"}),
    "hosted": ([f"{work}/copied/bin/pellmark_cli_v3", "--run-tool=esptool", "version"], None),
    "window": ([f"{work}/copied/bin/skarvel", "--run-tool=esptool", "version"], None),
    "uncompiled": ([f"{work}/uncompiled/bin/pellmark_cli_v3", "--run-tool=esptool", "version"],
                   None),
}
times = {name: [] for name in commands}
for _ in range(runs):
    for name, (argv, extra) in commands.items():
        times[name].append(once_ms(argv, extra))
bare, hosted, window, uncompiled = (statistics.median(times[n]) for n in commands)
print(f"esptool version, median of {runs} runs:")
print(f"  bare interpreter:                          {bare:7.1f} ms")
print(f"  pellmark_cli_v3 --run-tool, copied tree:   {hosted:7.1f} ms  ({hosted / bare:.2f}x)")
print(f"  skarvel --run-tool, copied tree:           {window:7.1f} ms  ({window / bare:.2f}x)")
print(f"  pellmark_cli_v3 --run-tool, no bytecode:   {uncompiled:7.1f} ms  "
      f"({uncompiled / bare:.2f}x)")
PY
