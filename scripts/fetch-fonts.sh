#!/usr/bin/env bash
# Fetches the Oxanium font (SIL Open Font License) from the npm registry into
# resources/fonts and checks it against known digests. Never fails a build:
# without the fonts Skarvel falls back to the system's fonts.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/resources/fonts"
url="https://registry.npmjs.org/@expo-google-fonts/oxanium/-/oxanium-0.4.2.tgz"

# file in the package | name in resources/fonts | SHA-256 (empty: not checked)
files=(
    "package/400Regular/Oxanium_400Regular.ttf|Oxanium-Regular.ttf|7c30124747a0f2da6fcaf79c468399e4279b9db9d5071823ca24b26b63edc720"
    "package/700Bold/Oxanium_700Bold.ttf|Oxanium-Bold.ttf|2ee0f257c02438352c467a815d1db8b3a1d59ea13f375f113179030c16794723"
    "package/LICENSE_FONT|OFL.txt|"
)

digest_ok() {  # path expected-digest
    [ -f "$1" ] || return 1
    [ -z "$2" ] && return 0
    [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

all_present=1
for entry in "${files[@]}"; do
    IFS='|' read -r _ name digest <<<"$entry"
    digest_ok "$dest/$name" "$digest" || all_present=0
done
[ "$all_present" -eq 1 ] && exit 0

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

if ! curl -fsSL --retry 2 --max-time 60 -o "$tmp/oxanium.tgz" "$url" 2>"$tmp/curl.err"; then
    echo "fetch-fonts: could not download Oxanium ($(head -c 200 "$tmp/curl.err")); using system fonts" >&2
    exit 0
fi
if ! tar -xzf "$tmp/oxanium.tgz" -C "$tmp"; then
    echo "fetch-fonts: the downloaded archive is damaged; using system fonts" >&2
    exit 0
fi
for entry in "${files[@]}"; do
    IFS='|' read -r source _ digest <<<"$entry"
    if ! digest_ok "$tmp/$source" "$digest"; then
        echo "fetch-fonts: $source does not match its expected SHA-256; not installed" >&2
        exit 0
    fi
done
mkdir -p "$dest"
for entry in "${files[@]}"; do
    IFS='|' read -r source name _ <<<"$entry"
    cp "$tmp/$source" "$dest/$name"
done
echo "fetch-fonts: Oxanium installed in resources/fonts"
