#!/usr/bin/env bash
# Installs what is missing, builds and starts Skarvel.
#
#   scripts/run.sh          drive real boards
#   scripts/run.sh --demo   drive simulated boards (nothing real is touched)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo=0
if [ "${1:-}" = "--demo" ]; then
    demo=1
    shift
fi

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"

if [ "$demo" -eq 1 ]; then
    # Demo mode is exactly SKARVEL_SIM_DIR being set; nothing of it is stored,
    # so a later normal start drives real boards again.
    export SKARVEL_SIM_DIR="${SKARVEL_SIM_DIR:-$root/build/demo-boards}"
    export PYTHONPATH="$root/tools/devicesim${PYTHONPATH:+:$PYTHONPATH}"
    # An interpreter that has `cryptography` (the simulator needs it).
    for candidate in "${SKARVEL_PYTHON:-}" python3 /usr/bin/python3; do
        if [ -n "$candidate" ] && "$candidate" -c 'import cryptography' 2>/dev/null; then
            export SKARVEL_PYTHON="$candidate"
            break
        fi
    done
    # The demo's boards go into a ledger of their own, never the station's.
    export SKARVEL_LEDGER="${SKARVEL_LEDGER:-$SKARVEL_SIM_DIR/ledger.sqlite}"
    # Progress lines arrive at a visible pace.
    export SKARVEL_SIM_DELAY="${SKARVEL_SIM_DELAY:-0.02}"
    if [ -z "$("$SKARVEL_PYTHON" -m devicesim list)" ]; then
        for chip in esp32 esp32s2 esp32s3 esp32c2 esp32c3 esp32c6 esp32h2 esp32p4; do
            "$SKARVEL_PYTHON" -m devicesim create --port "SIM-${chip^^}" --chip "$chip"
        done
    fi
    # Images name the chip they are for: one sample build per chip, in the
    # layout the Production tab and --chip auto read (a folder per chip).
    for chip in esp32 esp32s2 esp32s3 esp32c2 esp32c3 esp32c6 esp32h2 esp32p4; do
        "$SKARVEL_PYTHON" -m devicesim sample-firmware --chip "$chip" \
            --output "$SKARVEL_SIM_DIR/firmware/$chip" >/dev/null
    done
    echo "Demo mode: simulated boards in $SKARVEL_SIM_DIR (device ledger: $SKARVEL_LEDGER)"
    "$SKARVEL_PYTHON" -m devicesim list
    echo "Sample firmware: $SKARVEL_SIM_DIR/firmware/<chip> (Firmware tab: Scan Arduino Build Folder; Production tab: the folder firmware)"
    echo "Reset a board:   PYTHONPATH=$PYTHONPATH SKARVEL_SIM_DIR=$SKARVEL_SIM_DIR $SKARVEL_PYTHON -m devicesim reset SIM-ESP32S3"
    # Each board's boot log on a pseudo-terminal of its own, for the watch
    # of the first boot after a write.
    "$SKARVEL_PYTHON" -m devicesim serve-boot --existing --follow >/dev/null &
    boot_logs=$!
    trap 'kill "$boot_logs" 2>/dev/null || true' EXIT
    "$root/build/app/skarvel" "$@"
    exit
fi

exec "$root/build/app/skarvel" "$@"
