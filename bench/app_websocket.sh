#!/usr/bin/env bash
# WebSocket echo through ozmd's proxy (NAME.localhost:PORT) against the app's own server hit
# directly, in the same run: a Node app that answers the handshake and echoes frames,
# SOCKETS sockets each sending MESSAGES 64-byte frames one after another. A few
# alternating rounds; medians of messages per second and of the round trip's p50/p99.
# Usage: bench/app_websocket.sh [BUILD_DIR] [MESSAGES SOCKETS ROUNDS]
#        (defaults: build, 5000 messages on each of 8 sockets, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
messages=${2:-5000}
sockets=${3:-8}
rounds=${4:-5}
[ -x "$build/ozmd" ] && [ -x "$build/ozm" ] || { echo "build ozm and ozmd first (ninja -C $build)" >&2; exit 1; }
ozmd=$(cd "$build" && pwd)/ozmd
ozm=$(cd "$build" && pwd)/ozm
command -v node >/dev/null || { echo "node is not installed (bash scripts/install-deps.sh)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. bench/lib.sh

${CXX:-c++} -std=c++20 -O2 -o "$work/ws_echo" bench/ws_echo.cc -pthread

start_ozmd "$ozmd" "$work"
mkdir "$work/app"
cp tests/apps/ws-echo/server.js "$work/app/"
deploy_node_app "$ozm" bench-ws

echo "ozmd on 127.0.0.1:$port, the app's own server on 127.0.0.1:$direct ($(nproc) cores, node $(node --version))"
echo "$messages messages on each of $sockets sockets per round, $rounds rounds"
"$work/ws_echo" "$direct" "127.0.0.1:$direct" 500 "$sockets" >/dev/null
"$work/ws_echo" "$port" "$host" 500 "$sockets" >/dev/null
d=() p=() dp50=() pp50=() dp99=() pp99=()
for _ in $(seq 1 "$rounds"); do
  read -r rate p50 p99 < <("$work/ws_echo" "$direct" "127.0.0.1:$direct" "$messages" "$sockets")
  d+=("$rate") dp50+=("$p50") dp99+=("$p99")
  read -r rate p50 p99 < <("$work/ws_echo" "$port" "$host" "$messages" "$sockets")
  p+=("$rate") pp50+=("$p50") pp99+=("$p99")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "direct: ${d[*]} msg/s (median $(median "${d[@]}")), round trip p50 $(median "${dp50[@]}") ms, p99 $(median "${dp99[@]}") ms"
echo "proxy:  ${p[*]} msg/s (median $(median "${p[@]}")), round trip p50 $(median "${pp50[@]}") ms, p99 $(median "${pp99[@]}") ms"
awk -v p="$(median "${p[@]}")" -v d="$(median "${d[@]}")" 'BEGIN {printf "ratio proxy/direct: %.2f\n", p / d}'
