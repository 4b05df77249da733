#!/usr/bin/env bash
# Installs whatever Skarvel needs on Debian 12 that is not there yet, then
# fetches the Oxanium fonts. Quick and silent when everything is in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev qt6-serialport-dev
    libqt6sql6-sqlite libqt6sql6-psql postgresql
    libpython3.11-dev python3 python3-cryptography
    libgtest-dev libgmock-dev
    clang-14 libclang-rt-14-dev
    xvfb xauth imagemagick fonts-dejavu-core
    desktop-file-utils appstream
    curl ca-certificates
)

missing=()
for pkg in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
    [ "$status" = "installed" ] || missing+=("$pkg")
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    if [ "$(id -u)" -eq 0 ]; then
        sudo=()
    elif command -v sudo >/dev/null 2>&1; then
        sudo=(sudo)
    else
        echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch-fonts.sh" || true
