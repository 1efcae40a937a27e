#!/usr/bin/env bash
# Publishing speed with publisher confirms: async_amqp (this project's client)
# against amqplib on Node.js, on the same local broker in one run.
#
#   bench/compare/run.sh [build-dir]
#
# build-dir (default: build-compare beside the repository) is configured and
# built in Release when the C++ program is missing there. Environment:
#   COUNT_1K, COUNT_64K  messages per round (20000, 2000)
#   WINDOWS              outstanding-window policies to run ("0 256"; 0 means
#                        publish everything, then wait for all confirmations)
#   ROUNDS               measured rounds per case (3; one warm-up before)
#   BROKER_URL           amqp://veltrona:relay@127.0.0.1:5672/veltro
# Each case prints its rounds; the table at the end holds, per client, the
# median messages per second (ratio = async_amqp / amqplib, above 1 means
# async_amqp is faster) and the median CPU time of the publishing process per
# message (user + system, all threads).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$(dirname "$repo")/build-compare}"
count_1k="${COUNT_1K:-20000}"
count_64k="${COUNT_64K:-2000}"
windows="${WINDOWS:-0 256}"
rounds="${ROUNDS:-3}"
url="${BROKER_URL:-amqp://veltrona:relay@127.0.0.1:5672/veltro}"

program="$build/bench/async_amqp_publish_compare"
if [[ ! -x "$program" ]]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target async_amqp_publish_compare -j "$(nproc)" >/dev/null
fi
if [[ ! -d "$here/node_modules/amqplib" ]]; then
    (cd "$here" && npm install --no-audit --no-fund >/dev/null)
fi

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rates() { sed -n 's/.*msgs_per_s=\([0-9.]*\).*/\1/p'; }
cpus() { sed -n 's/.*cpu_us_per_msg=\([0-9.]*\).*/\1/p'; }

echo "machine: $(nproc) cores, $(uname -r); node $(node --version); amqplib $(node -p "require('$here/node_modules/amqplib/package.json').version")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
summary=()
for window in $windows; do
    for size in 1024 65536; do
        count=$count_1k
        [[ $size -eq 65536 ]] && count=$count_64k
        args=(--size "$size" --count "$count" --window "$window" --rounds "$rounds" --url "$url")
        ours="$("$program" "${args[@]}")"
        echo "$ours"
        theirs="$(node "$here/publish.js" "${args[@]}")"
        echo "$theirs"
        a="$(rates <<<"$ours" | median)"
        b="$(rates <<<"$theirs" | median)"
        ca="$(cpus <<<"$ours" | median)"
        cb="$(cpus <<<"$theirs" | median)"
        summary+=("$(awk -v s="$size" -v w="$window" -v c="$count" -v a="$a" -v b="$b" -v ca="$ca" -v cb="$cb" \
            'BEGIN { printf "%-7s %-7s %-7s %12.0f %12.0f %7.2f %10.1f %10.1f", s, (w == 0 ? "none" : w), c, a, b, a / b, ca, cb }')")
    done
done
echo
echo "                          --- messages per second ---    -- CPU us per message --"
echo "size    window  count     async_amqp      amqplib   ratio async_amqp    amqplib"
printf '%s\n' "${summary[@]}"
