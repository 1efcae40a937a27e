#!/usr/bin/env bash
# Soaks each plugin through the plugin host for a number of minutes: 8
# cameras at 30 frames a second with alerts or video packets flowing, the
# process's memory sampled. The three plugins run at the same time, each in a
# process of its own; their reports go to <build>/soak-<plugin>.log.
#   scripts/soak.sh [minutes] [build directory]
# Defaults: 4 minutes, build/release (built here when needed). Starts the
# local test broker when it is not running, and stops it afterwards only
# then.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
minutes=${1:-4}
build=${2:-${VELTRONA_BUILD_DIR:-$root/build}/release}
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
    echo "usage: $0 [minutes] [build directory]" >&2
    exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target veltrona_soak

if ! bash scripts/broker.sh running; then
    trap 'bash "$root/scripts/broker.sh" stop' EXIT
fi
bash scripts/broker.sh start

pids=()
for plugin in relaybus relaypoll framecast; do
    "$build/tests/soak/veltrona_soak" --plugin "$plugin" --seconds $((minutes * 60)) \
        >"$build/soak-$plugin.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for plugin in relaybus relaypoll framecast; do
    # The plugins' own log lines go to the same file; show the soak's report.
    grep -v '^\[' "$build/soak-$plugin.log" || true
done
exit "$status"
