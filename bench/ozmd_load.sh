#!/usr/bin/env bash
# Load check of ozmd on loopback: one service with a fresh data folder, many concurrent
# page requests to one app, then a burst of deploys. Bounded in count and time; prints
# requests per second and whether every request was answered (exit 1 if not).
# Usage: bench/ozmd_load.sh [BUILD_DIR] [PAGES CONNECTIONS DEPLOYS DEPLOY_CONNECTIONS SECONDS]
#        (defaults: build, and 20000 pages over 32 connections, 200 deploys over 8, 60 s)
#        bench/ozmd_load.sh BUILD_DIR --slow SLOW_CLIENTS [REQUESTS SECONDS]
#        (latency of REQUESTS page requests, default 200 within 60 s, each on a new
#        connection, while SLOW_CLIENTS connections trickle a request head that never ends)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
ozmd="$build/ozmd"
[ -x "$ozmd" ] || { echo "no $ozmd: build first (cmake -S . -B $build -G Ninja && ninja -C $build)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -o "$work/ozmd_load" bench/ozmd_load.cc \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -pthread

"$ozmd" --listen 127.0.0.1:0 --data "$work/data" >"$work/ozmd.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 500); do
  port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/ozmd.log")
  [ -n "$port" ] && break
  sleep 0.02
done
[ -n "$port" ] || { echo "ozmd did not start:" >&2; cat "$work/ozmd.log" >&2; exit 1; }

echo "ozmd on 127.0.0.1:$port ($(nproc) cores)"
"$work/ozmd_load" "$port" "$@"
