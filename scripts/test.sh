#!/usr/bin/env bash
# Builds the project and runs every test: a plain build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each
# fuzz target. Installs what it needs and starts the local broker itself.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${VELTRONA_BUILD_DIR:-$root/build}
jobs=$(nproc)

bash scripts/install-deps.sh
# Stop the broker at the end only when this run started it.
if ! bash scripts/broker.sh running; then
    trap 'bash "$root/scripts/broker.sh" stop' EXIT
fi
bash scripts/broker.sh start

step() { printf '\n=== %s\n' "$*"; }

step "Plain build"
cmake -S . -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/release" -j "$jobs"

step "Tests"
ctest --test-dir "$build/release" --output-on-failure -j "$jobs" --timeout 600

step "Sanitizer build"
cmake -S . -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRONA_SANITIZE=ON -DVELTRONA_BENCH=OFF >/dev/null
cmake --build "$build/asan" -j "$jobs"

step "Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$build/asan" --output-on-failure -j "$jobs" --timeout 900

step "Fuzz targets (short runs)"
CC=clang CXX=clang++ cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRONA_FUZZ=ON -DVELTRONA_TESTS=OFF -DVELTRONA_BENCH=OFF >/dev/null
cmake --build "$build/fuzz" -j "$jobs"
bash scripts/fuzz.sh "$build/fuzz" "${VELTRONA_FUZZ_SECONDS:-15}"

step "All tests passed"
