#!/usr/bin/env bash
# Builds the Debian package skarvel_<version>_amd64.deb (installing under
# /usr) in build-deb/, its tool bundle filled from the given wheels or
# folders of Python packages and compiled:
#
#   scripts/package-deb.sh esptool-5.3.1-py3-none-any.whl ...
#
# Without arguments the bundle stays empty, and Skarvel says so at start.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sources=()
for source in "$@"; do
    sources+=("$(realpath "$source")")
done
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-deb" -DCMAKE_BUILD_TYPE=Release \
    -DSKARVEL_BUILD_TESTS=OFF -DSKARVEL_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    "-DSKARVEL_TOOL_SOURCES=$(IFS=';'; echo "${sources[*]}")"
cd "$root/build-deb"
cpack -G DEB
ls -l "$root"/build-deb/skarvel_*.deb
