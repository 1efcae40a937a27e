#!/usr/bin/env bash
# The demo: builds the plugins and the plugin host, starts the local broker,
# and shows each plugin at work.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${VELTRONA_BUILD_DIR:-$root/build}/release

bash scripts/install-deps.sh
bash scripts/broker.sh start

echo "=== Building"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

host="$build/host/vms_host"
for plugin in relaybus relaypoll framecast; do
    library="$build/plugins/$plugin/lib${plugin}_plugin.so"
    [ -f "$library" ] || continue
    echo
    echo "=== $plugin: manifests"
    "$host" --plugin "$library" --manifests --wait-ms 0
done
