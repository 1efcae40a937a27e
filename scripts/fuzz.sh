#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, starting from the seed
# corpus in fuzz/corpus/<target>/ (copied, so the repository stays as it is).
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
seconds=${2:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

found=0
for fuzzer in "$build"/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] || continue
    found=1
    name=$(basename "$fuzzer" _fuzzer)
    corpus="$work/$name"
    mkdir -p "$corpus"
    if [ -d "$root/fuzz/corpus/$name" ]; then
        cp -r "$root/fuzz/corpus/$name/." "$corpus/"
    fi
    echo "--- $name: $seconds s"
    if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
            >"$work/$name.log" 2>&1; then
        tail -n 60 "$work/$name.log"
        echo "$name: failed"
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$name.log" || true
done
if [ "$found" -eq 0 ]; then
    echo "no fuzz targets built"
fi
