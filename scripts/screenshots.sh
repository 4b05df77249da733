#!/usr/bin/env bash
# Runs the full process on a simulated ESP32-S3 under Xvfb and saves the
# README's screenshots into docs/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DSKARVEL_BUILD_SCREENSHOTS=ON

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config"
export SKARVEL_SIM_DIR="$home/boards" PYTHONPATH="$root/tools/devicesim"
export SKARVEL_PYTHON=/usr/bin/python3 SKARVEL_SIM_DELAY=0.05
"$SKARVEL_PYTHON" -m devicesim create --port SIM-ESP32S3 --chip esp32s3 >/dev/null
# The board's boot log, for the watch of the first boot after a write.
"$SKARVEL_PYTHON" -m devicesim serve-boot --existing --follow >/dev/null &
boot_logs=$!
trap 'kill "$boot_logs" 2>/dev/null || true; rm -rf "$home"' EXIT
xvfb-run -a -s "-screen 0 1920x1300x24" env QT_QPA_PLATFORM=xcb \
    "$root/build/tools/screenshots/screenshot_tour" "$root/docs"
