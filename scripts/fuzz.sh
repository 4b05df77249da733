#!/usr/bin/env bash
# Builds the fuzz targets of the parsers of outside input (progress lines,
# partition tables, eFuse summaries and security information, ledger URLs)
# with clang's libFuzzer in build-fuzz/, then runs each one.
#   scripts/fuzz.sh               each target for 60 s (FUZZ_SECONDS), from its seed corpus
#   scripts/fuzz.sh --seeds-only  each target over its seed corpus once (what CI runs)
# A finding stops the script with its crash file in build-fuzz/findings/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
seeds_only=0
[ "${1:-}" = "--seeds-only" ] && seeds_only=1

"$root/scripts/setup.sh"
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build"

mkdir -p "$build/findings"
for corpus in "$root"/fuzz/corpus/*/; do
    target="fuzz_$(basename "$corpus")"
    if [ "$seeds_only" -eq 1 ]; then
        echo "fuzz: $target over its seeds"
        if ! "$build/$target" -runs=0 -artifact_prefix="$build/findings/$target-" "$corpus" \
            >"$build/$target.log" 2>&1; then
            cat "$build/$target.log"
            echo "fuzz: $target fails on a seed (see $build/findings/)" >&2
            exit 1
        fi
        continue
    fi
    # New inputs go to a scratch corpus: the repository keeps its seeds only.
    work="$(mktemp -d)"
    cp "$corpus"/* "$work"/
    echo "fuzz: $target for ${seconds}s"
    if ! "$build/$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
        -artifact_prefix="$build/findings/$target-" "$work" >"$build/$target.log" 2>&1; then
        tail -40 "$build/$target.log"
        echo "fuzz: $target found a fault (see $build/findings/)" >&2
        rm -rf "$work"
        exit 1
    fi
    grep -E "^(#[0-9]+\s+DONE|Done)" "$build/$target.log" | tail -1 || true
    rm -rf "$work"
done
