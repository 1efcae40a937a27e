#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, starting from the seed
# corpus in fuzz/corpus/<target>/ (copied, so the repository stays as it is).
# As many targets run at once as there are processors; the results are
# printed in the targets' order. A build without targets fails.
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
seconds=${2:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

names=()
for fuzzer in "$build"/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer" _fuzzer)
    names+=("$name")
    corpus="$work/$name"
    mkdir -p "$corpus"
    if [ -d "$root/fuzz/corpus/$name" ]; then
        cp -r "$root/fuzz/corpus/$name/." "$corpus/"
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    (
        status=0
        "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
            >"$work/$name.log" 2>&1 || status=$?
        echo "$status" >"$work/$name.status"
    ) &
done
wait
if [ "${#names[@]}" -eq 0 ]; then
    echo "no fuzz targets in $build/fuzz"
    exit 1
fi

failed=0
for name in "${names[@]}"; do
    echo "--- $name: $seconds s"
    if [ "$(cat "$work/$name.status" 2>/dev/null)" != 0 ]; then
        tail -n 60 "$work/$name.log"
        echo "$name: failed"
        failed=1
        continue
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$name.log" || true
done
exit "$failed"
