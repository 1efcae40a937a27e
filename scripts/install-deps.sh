#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and the demo need.
# Run as root; packages that are already there are left alone.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config binutils
    clang libclang-rt-14-dev
    libboost-dev libboost-system-dev
    rapidjson-dev libcpp-httplib-dev librabbitmq-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    rabbitmq-server amqp-tools python3-pika amqp-specs
    procps iproute2
)

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # The broker must not start on its own: the scripts start it on loopback.
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
