#!/usr/bin/env bash
# Requests per second to a Node app through ozmd's proxy (NAME.localhost:PORT) against
# the app's own server hit directly on its PORT, in the same run: a few alternating
# rounds after a warm-up, medians and their ratio.
# Usage: bench/app_proxy.sh [BUILD_DIR] [REQUESTS CONNECTIONS ROUNDS]
#        (defaults: build, 20000 requests over 8 connections, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
requests=${2:-20000}
connections=${3:-8}
rounds=${4:-5}
[ -x "$build/ozmd" ] && [ -x "$build/ozm" ] || { echo "build ozm and ozmd first (ninja -C $build)" >&2; exit 1; }
ozmd=$(cd "$build" && pwd)/ozmd
ozm=$(cd "$build" && pwd)/ozm
command -v node >/dev/null || { echo "node is not installed (bash scripts/install-deps.sh)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. bench/lib.sh

# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -o "$work/app_proxy" bench/app_proxy.cc \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -pthread

start_ozmd "$ozmd" "$work"
mkdir "$work/app"
cat >"$work/app/server.js" <<'JS'
// Answers every request with a short text: the proxy's cost is what shows.
require("node:http")
  .createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end("hello\n");
  })
  .listen(Number(process.env.PORT), "0.0.0.0");
JS
deploy_node_app "$ozm" bench-app

echo "ozmd on 127.0.0.1:$port, the app's own server on 127.0.0.1:$direct ($(nproc) cores, node $(node --version))"
echo "$requests GET requests over $connections kept connections per round, $rounds rounds"
"$work/app_proxy" "$direct" "127.0.0.1:$direct" 2000 "$connections" >/dev/null
"$work/app_proxy" "$port" "$host" 2000 "$connections" >/dev/null
d=()
p=()
for _ in $(seq 1 "$rounds"); do
  d+=("$("$work/app_proxy" "$direct" "127.0.0.1:$direct" "$requests" "$connections")")
  p+=("$("$work/app_proxy" "$port" "$host" "$requests" "$connections")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
dm=$(median "${d[@]}")
pm=$(median "${p[@]}")
echo "direct: ${d[*]} req/s (median $dm)"
echo "proxy:  ${p[*]} req/s (median $pm)"
awk -v p="$pm" -v d="$dm" 'BEGIN {printf "ratio proxy/direct: %.2f\n", p / d}'
