#!/usr/bin/env bash
# Fills an installed Skarvel's tool bundle from wheels or source folders and
# compiles its bytecode, as the install step does:
#
#   scripts/bundle-tools.sh <prefix>/share/skarvel/esptool esptool-5.3.1-py3-none-any.whl ...
#   scripts/bundle-tools.sh <bundle folder> <folder holding the packages> ...
#   scripts/bundle-tools.sh <bundle folder>        (only compiles what is there)
#
# A wheel is unpacked as it is (its dependencies are given as wheels of their
# own, or come from the system: python3-serial, python3-cryptography, ...);
# a folder's packages are copied. The bytecode is checked by source hash, so
# the tree stays fast when it is copied. Uses the interpreter Skarvel embeds
# (Debian's python3.11) unless SKARVEL_PYTHON names another.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUNDLE_DIR [WHEEL_OR_FOLDER...]" >&2
    exit 2
fi
bundle="$1"
shift
python="${SKARVEL_PYTHON:-/usr/bin/python3.11}"
[ -x "$python" ] || python=/usr/bin/python3
mkdir -p "$bundle"
for source in "$@"; do
    case "$source" in
        *.whl)
            "$python" -m zipfile -e "$source" "$bundle"
            ;;
        *)
            if [ ! -d "$source" ]; then
                echo "error: $source is neither a wheel nor a folder" >&2
                exit 2
            fi
            # Each package (a folder with __init__.py) and module in it.
            for item in "$source"/*; do
                name="$(basename "$item")"
                if [ -f "$item/__init__.py" ] || [[ "$name" == *.py ]]; then
                    rm -rf "${bundle:?}/$name"
                    cp -R "$item" "$bundle/"
                fi
            done
            ;;
    esac
done
find "$bundle" -name __pycache__ -type d -prune -exec rm -rf {} +
# The bytecode belongs in the bundle beside its sources, whatever cache
# folder the caller's environment names.
env -u PYTHONPYCACHEPREFIX -u PYTHONDONTWRITEBYTECODE \
    "$python" -m compileall -q -j 0 --invalidation-mode unchecked-hash "$bundle"
missing=()
for tool in esptool espsecure espefuse; do
    [ -d "$bundle/$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "note: $bundle has no ${missing[*]}: Skarvel will say so until it is filled" >&2
fi
