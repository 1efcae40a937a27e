#!/usr/bin/env bash
# Builds the project and runs every test: a plain build, the demo, a build
# under AddressSanitizer and UndefinedBehaviorSanitizer, a ThreadSanitizer
# build of the tests that run threads, and a short run of each fuzz target.
# Installs what it needs and starts the local broker itself. The commands
# that README.md shows are lines of this script as printed there (with the
# defaults of the variables below).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${VELTRONA_BUILD_DIR:-build}
jobs=$(nproc)

bash scripts/install-deps.sh
# Stop the broker at the end only when this run started it.
stop_broker() {
    cd "$root"
    bash scripts/broker.sh stop
}
if ! bash scripts/broker.sh running; then
    trap stop_broker EXIT
fi
bash scripts/broker.sh start

step() { printf '\n=== %s\n' "$*"; }

passed=0
failed=0
skipped=0
totals() { echo "Tests: $passed passed, $failed failed, $skipped skipped"; }
# Runs ctest on a build directory and adds its counts to the totals. A skipped
# test is no passed one; a skipped test that needs the local broker (label
# "broker") fails the run, as a failed test does.
run_ctest() {
    local dir=$1
    shift
    local log
    log=$(mktemp)
    set +e
    ctest --test-dir "$dir" --output-on-failure -j "${ctest_jobs:-$jobs}" "$@" 2>&1 | tee "$log"
    local status=${PIPESTATUS[0]}
    set -e
    local total bad
    total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    bad=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
    # ctest counts a skipped test among the passed ones and lists it under
    # "The following tests did not run:" as "<number> - <name> (Skipped)"
    # (the numbers change with the selection: the names are compared).
    local skips broker_skips
    skips=$(sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
    rm -f "$log"
    broker_skips=$(grep -Fx -f <(ctest --test-dir "$dir" -N -L '^broker$' \
        | sed -n 's/^ *Test *#[0-9][0-9]*: \(.*\)$/\1/p') <(printf '%s\n' "$skips") || true)
    skips=$(printf '%s\n' "$skips" | grep -c . || true)
    passed=$((passed + ${total:-0} - ${bad:-0} - skips))
    failed=$((failed + ${bad:-0}))
    skipped=$((skipped + skips))
    if [ -n "$broker_skips" ]; then
        printf '\nSkipped, but they need the local broker (scripts/broker.sh start):\n%s\n' "$broker_skips"
        totals
        exit 1
    fi
    if [ "$status" -ne 0 ]; then
        [ "$failed" -gt 0 ] || failed=1
        totals
        exit "$status"
    fi
}

step "Plain build"
cmake -S . -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/release" -j "$jobs"

step "Tests"
# Four tests more at a time than there are processors: the long tests of
# alerts at their rates (the relaybus fairness test and the two of fifty
# cameras, the relaypoll camera without video), which ctest starts first,
# spend their 2.5 to 6 minutes mostly waiting, and the rest of the suite has
# the processors meanwhile.
ctest_jobs=$((jobs + 4)) run_ctest "$build/release" --timeout 600

step "Demo"
demo_log=$(mktemp)
bash scripts/demo.sh 2>&1 | tee "$demo_log"
# Each plugin at work: packets of the alert from the queue, packets of the
# alert from the alert server and its deletion there, every video packet at
# the queue. A part of the output runs from its "=== plugin" heading to the
# next heading.
demo_shows() {
    awk -v part="=== $1:" '/^=== /{inside = index($0, part) == 1} inside' "$demo_log" | grep -qF -- "$2"
}
camera='"cameraId":"{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}"'
demo_ok=1
for check in \
    "relaybus_plugin|{\"type\":\"objectPacket\",$camera" \
    "relaybus_plugin|{\"type\":\"eventPacket\",$camera" \
    "relaypoll_plugin|{\"type\":\"objectPacket\",$camera" \
    "relaypoll_plugin|{\"type\":\"eventPacket\",$camera" \
    "relaypoll_plugin|\"DELETE /alerts/1?" \
    "framecast_plugin|20 messages arrived at the queue framecast_demo"; do
    IFS='|' read -r part text <<<"$check"
    if ! demo_shows "$part" "$text"; then
        echo "The demo's $part part does not show: $text"
        demo_ok=0
    fi
done
rm -f "$demo_log"
if [ "$demo_ok" -ne 1 ]; then
    failed=$((failed + 1))
    totals
    exit 1
fi
passed=$((passed + 1))

step "Sanitizer build"
cmake -S . -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRONA_SANITIZE=ON -DVELTRONA_BENCH=OFF >/dev/null
cmake --build "$build/asan" -j "$jobs"

step "Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The sanitizer options are built into every program of this build
# (tests/sanitizer_options.cpp), so that ctest run by hand does the same.
run_ctest "$build/asan" --timeout 900

step "ThreadSanitizer build (the test executables that run threads)"
# Only these are built and run here (label "threads"): the rest of the suite
# is single-threaded and already ran twice above.
tsan_targets=(veltrona_alerts_tests async_amqp_tests framecast_tests framecast_broker_tests
    framecast_alarm_tests relaybus_unit_tests relaybus_plugin_tests relaybus_flow_tests relaybus_backlog_tests
    relaypoll_tests relaypoll_host_tests
    faults_broker_restart_tests faults_broker_error_tests faults_broker_close_tests faults_relaypoll_tests
    faults_category_tests
    veltrona_soak)
cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRONA_TSAN=ON -DVELTRONA_BENCH=OFF >/dev/null
cmake --build "$build/tsan" -j "$jobs" --target "${tsan_targets[@]}"

step "Tests under ThreadSanitizer"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp} \
    run_ctest "$build/tsan" -L threads --timeout 900

step "Fuzz targets (short runs)"
CC=clang CXX=clang++ cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRONA_FUZZ=ON -DVELTRONA_TESTS=OFF -DVELTRONA_BENCH=OFF >/dev/null
cmake --build "$build/fuzz" -j "$jobs" --target fuzzers
bash scripts/fuzz.sh "$build/fuzz" "${VELTRONA_FUZZ_SECONDS:-10}"

step "Done"
totals
