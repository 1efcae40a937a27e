#!/usr/bin/env bash
# Starts or stops the local RabbitMQ broker used by the tests and the demo.
# It listens on 127.0.0.1 only (AMQP, the node distribution port and epmd).
#   scripts/broker.sh start   start it if it is not running, then set up the
#                             virtual host, users, exchanges and queues
#   scripts/broker.sh stop    stop it
#   scripts/broker.sh setup   only the set-up step
#   scripts/broker.sh running exit status 0 when it runs
set -euo pipefail

# Credentials of the test broker: the plugins' default broker URL logs in
# with the first pair; the tests use the second.
VHOST=veltro
USER_NAME=${VELTRONA_BROKER_USER:-veltrona}
USER_PASSWORD=${VELTRONA_BROKER_PASSWORD:-relay}

configure() {
    mkdir -p /etc/rabbitmq
    cat > /etc/rabbitmq/rabbitmq-env.conf <<'CONF'
NODENAME=rabbit@localhost
NODE_IP_ADDRESS=127.0.0.1
NODE_PORT=5672
export ERL_EPMD_ADDRESS=127.0.0.1
SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
CONF
    cat > /etc/rabbitmq/rabbitmq.conf <<'CONF'
listeners.tcp.1 = 127.0.0.1:5672
loopback_users = none
CONF
}

running() {
    rabbitmqctl -q status >/dev/null 2>&1
}

start() {
    configure
    if ! running; then
        export ERL_EPMD_ADDRESS=127.0.0.1
        rabbitmq-server -detached >/dev/null 2>&1 || true
        for _ in $(seq 1 120); do
            running && break
            sleep 1
        done
        rabbitmqctl -q await_startup >/dev/null
    fi
    setup
}

setup() {
    rabbitmqctl -q add_vhost "$VHOST" 2>/dev/null || true
    rabbitmqctl -q add_user "$USER_NAME" "$USER_PASSWORD" 2>/dev/null \
        || rabbitmqctl -q change_password "$USER_NAME" "$USER_PASSWORD"
    rabbitmqctl -q set_permissions -p "$VHOST" "$USER_NAME" ".*" ".*" ".*"
}

stop() {
    if running; then
        rabbitmqctl -q stop >/dev/null 2>&1 || true
    fi
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    setup) setup ;;
    running) running ;;
    *) echo "usage: $0 start|stop|setup|running" >&2; exit 2 ;;
esac
