#!/usr/bin/env bash
# Load check of ozmd on loopback: one service with a fresh data folder, many concurrent
# page requests to one app, then a burst of deploys. Bounded in count and time; prints
# requests per second and whether every request was answered (exit 1 if not).
# Usage: bench/ozmd_load.sh [BUILD_DIR] [PAGES CONNECTIONS DEPLOYS DEPLOY_CONNECTIONS SECONDS]
#        (defaults: build, and 20000 pages over 32 connections, 200 deploys over 8, 60 s)
#        bench/ozmd_load.sh BUILD_DIR --slow SLOW_CLIENTS [REQUESTS SECONDS]
#        (latency of REQUESTS page requests, default 200 within 60 s, each on a new
#        connection, while SLOW_CLIENTS connections trickle a request head that never ends)
#        bench/ozmd_load.sh BUILD_DIR --slow-bodies SLOW_CLIENTS [REQUESTS SECONDS]
#        (the same, with whole heads whose declared bodies trickle; the normal requests
#        alternate between a page and an agent's status asked with its password)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
ozmd="$build/ozmd"
[ -x "$ozmd" ] || { echo "no $ozmd: build first (cmake -S . -B $build -G Ninja && ninja -C $build)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. bench/lib.sh

# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -o "$work/ozmd_load" bench/ozmd_load.cc \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -pthread

start_ozmd "$ozmd" "$work"

echo "ozmd on 127.0.0.1:$port ($(nproc) cores)"
"$work/ozmd_load" "$port" "$@"
