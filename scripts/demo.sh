#!/usr/bin/env bash
# The demo: builds the plugins and the plugin host, starts the local broker
# and a small alert server, and shows each plugin at work:
#   relaybus   an alert document published to its queue becomes packets;
#   relaypoll  an alert listed by the alert server becomes packets and is
#              deleted on the server once shown;
#   framecast  video packets from the host arrive at a queue.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${VELTRONA_BUILD_DIR:-$root/build}/release
demo=$root/scripts/demo
vhost_url="amqp://veltrona:relay@127.0.0.1/veltro"
camera="{8f2c1e04-5b7d-4a39-9c61-2d0e7b3a5f18}"

bash scripts/install-deps.sh
bash scripts/broker.sh start

echo "=== Building the plugins and the host"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vms_host relaybus_plugin relaypoll_plugin framecast_plugin >/dev/null
host="$build/host/vms_host"
plugins="$build/plugins"

echo
echo "=== relaybus_plugin: an alert from the queue talvex_dl_queue"
amqp-declare-queue --url="$vhost_url" -q talvex_dl_queue >/dev/null
amqp-delete-queue --url="$vhost_url" -q talvex_dl_queue >/dev/null
amqp-declare-queue --url="$vhost_url" -q talvex_dl_queue >/dev/null
( sleep 2; amqp-publish --url="$vhost_url" -r talvex_dl_queue -b "$(cat "$demo/alert.json")" ) &
"$host" --plugin "$plugins/relaybus/librelaybus_plugin.so" --script - <<SCRIPT
camera $camera
set veltrona.relaybus.pluginEnabled=true
set veltrona.relaybus.rabbitmqQueue=talvex_dl_queue
set veltrona.relaybus.saveDetectedObjects=true
apply
sleep 3000
frames $camera 30 30
quit
SCRIPT
wait

echo
echo "=== relaypoll_plugin: an alert listed by the alert server on 127.0.0.1:8123"
(cd "$demo" && exec /usr/bin/python3 alert_server.py 8123 alert.json) &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 1
"$host" --plugin "$plugins/relaypoll/librelaypoll_plugin.so" --script - <<SCRIPT
camera $camera
set veltrona.relaypoll.pluginEnabled=true
set veltrona.relaypoll.talvexURL=http://127.0.0.1:8123
set veltrona.relaypoll.doRequestEverySec=1
apply
sleep 1600
frames $camera 30 30
sleep 1600
quit
SCRIPT
kill $server 2>/dev/null || true
wait $server 2>/dev/null || true

echo
echo "=== framecast_plugin: 20 video packets of two cameras to the exchange veltro_exchange2"
queue=framecast_demo
amqp-declare-queue --url="$vhost_url" -q "$queue" >/dev/null
amqp-delete-queue --url="$vhost_url" -q "$queue" >/dev/null
amqp-declare-queue --url="$vhost_url" -q "$queue" >/dev/null
/usr/bin/python3 - "$queue" <<'PY'
import sys
import pika
params = pika.URLParameters("amqp://veltrona:relay@127.0.0.1:5672/veltro")
with pika.BlockingConnection(params) as connection:
    channel = connection.channel()
    channel.exchange_declare("veltro_exchange2", exchange_type="direct")
    channel.queue_bind(sys.argv[1], "veltro_exchange2", routing_key="veltro_route2")
PY
"$host" --plugin "$plugins/framecast/libframecast_plugin.so" --script - <<SCRIPT
camera {cam-a}
camera {cam-b}
set veltrona.framecast.pluginEnabled=true
set veltrona.framecast.rabbitmqUrl=$vhost_url
apply
sleep 500
packets {cam-a} 10 1000 30
packets {cam-b} 10 1000 30
sleep 1000
quit
SCRIPT
/usr/bin/python3 - "$queue" <<'PY'
import sys
import pika
params = pika.URLParameters("amqp://veltrona:relay@127.0.0.1:5672/veltro")
with pika.BlockingConnection(params) as connection:
    channel = connection.channel()
    count = 0
    while True:
        method, properties, body = channel.basic_get(sys.argv[1], auto_ack=True)
        if method is None:
            break
        count += 1
        print(f"{body[:24]!r}...  {len(body)} bytes, content type {properties.content_type},"
              f" encoding {properties.content_encoding}")
    print(f"{count} messages arrived at the queue {sys.argv[1]}")
    channel.queue_delete(sys.argv[1])
PY
