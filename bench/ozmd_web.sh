#!/usr/bin/env bash
# ozmd as a web server against nginx serving the same files on loopback, in the same run:
# requests per second and p99 latency (wrk, 32 connections) for a 10 KB page and a 100 KB
# image; the page's p99 while a loop of 9 MB deploys runs; ozmd's resident memory after
# 30 such deploys; and the latency of normal requests while 60 slow clients hold
# connections open. wrk and nginx are installed through apt when missing (this script
# only; never in CI). The machine's load is printed first and last: figures from a busy
# machine say little.
# Usage: bench/ozmd_web.sh [BUILD_DIR] [SECONDS_PER_RUN]   (defaults: build, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
ozmd="$build/ozmd"
[ -x "$ozmd" ] || { echo "no $ozmd: build first (cmake -S . -B $build -G Ninja && ninja -C $build)" >&2; exit 1; }

install() {
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "installing $* through apt" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >&2
}
command -v wrk >/dev/null || install wrk
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || install nginx-light || install nginx
nginx=$(command -v nginx || echo /usr/sbin/nginx)

# shellcheck source=bench/lib.sh
. bench/lib.sh
npid=""
loop=""
stop_all() {
  [ -z "$loop" ] || { kill "$loop" 2>/dev/null || true; wait "$loop" 2>/dev/null || true; }
  [ -z "$npid" ] || { kill "$npid" 2>/dev/null || true; wait "$npid" 2>/dev/null || true; }
  cleanup
}
trap stop_all EXIT

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The files, and the deploy bodies that carry them.
mkdir -p "$work/site"
python3 - "$work" <<'PY'
import base64, json, os, random, struct, sys, zlib
work = sys.argv[1]
random.seed(19)
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()
page = "<!doctype html><title>bench</title><p>"
while len(page) < 10 * 1024 - 5:
    page += random.choice(words) + " "
page = page[: 10 * 1024 - 5] + "</p>\n"
raw = bytes(random.getrandbits(8) for _ in range(100 * 1024 - 57))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", raw) + chunk(b"IEND", b""))
open(f"{work}/site/index.html", "w").write(page)
open(f"{work}/site/img.png", "wb").write(png)
files = {"index.html": page, "img.png": {"base64": base64.b64encode(png).decode()}}
json.dump({"name": "web", "source": {"files": files}}, open(f"{work}/web.json", "w"))
# 9 MB of text in nine files: a large site, under the 10 MB limit.
big = {"index.html": "<p>big</p>"}
for i in range(9):
    big[f"part{i}.txt"] = "".join(random.choice(words) + " " for _ in range(180000))[: 1024 * 1024]
json.dump({"name": "big", "source": {"files": big}}, open(f"{work}/big.json", "w"))
PY

start_ozmd "$ozmd" "$work"
api="http://127.0.0.1:$port"
post() { curl -sf -X POST -H 'Content-Type: application/json' "$@"; }
post --data-binary @"$work/web.json" "$api/v0.1/deploy" >/dev/null
token=$(post --data-binary @"$work/big.json" "$api/v0.1/deploy" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["deploy_token"])')
deploy_big() { post -H "Authorization: Bearer $token" --data-binary @"$work/big.json" "$api/v0.1/deploy" >/dev/null; }

nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; image/png png; }
  server { listen 127.0.0.1:$nport; root $work/site; }
}
CONF
# nginx's workers run as another user when it is started as root: the scratch folder
# (mktemp's, owner-only) must let them reach the files, or every answer is a 403.
chmod 755 "$work" "$work/site"
"$nginx" -c "$work/nginx.conf" -p "$work/nginx" &
npid=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nport/" >/dev/null && break; sleep 0.05; done
# Both servers must send the same files, whole, for their figures to compare.
for path in /index.html /img.png; do
  for p in "$port" "$nport"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Host: web.localhost:$port" \
      "http://127.0.0.1:$p$path")
    want="200 $(stat -c %s "$work/site$path")"
    [ "$got" = "$want" ] || { echo "port $p answers $path with \"$got\", not \"$want\"" >&2; exit 1; }
  done
done

# wrk_run NAME URL: prints requests/s and p99 (ms) as "NAME RPS P99".
wrk_run() {
  local out
  out=$(wrk -t2 -c32 -d"${secs}s" --latency -H "Host: web.localhost:$port" "$2")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$1 $rps $p99"
}
compare() {  # compare WHAT PATH
  local o n
  o=$(wrk_run ozmd "http://127.0.0.1:$port$2")
  n=$(wrk_run nginx "http://127.0.0.1:$nport$2")
  read -r _ orps op99 <<<"$o"
  read -r _ nrps np99 <<<"$n"
  awk -v w="$1" -v a="$orps" -v b="$nrps" -v c="$op99" -v d="$np99" 'BEGIN {
    printf "%-16s ozmd %8.0f req/s p99 %6.2f ms | nginx %8.0f req/s p99 %6.2f ms | ratio %.2fx\n",
      w, a, c, b, d, a / b }'
}
compare "10 KB page" /
compare "100 KB image" /img.png

rss() { awk '/^VmRSS:/ {printf "%.0f MB", $2 / 1024}' "/proc/$pid/status"; }
echo "ozmd RSS before the deploys: $(rss)"
(while :; do deploy_big; done) &
loop=$!
read -r _ rps p99 < <(wrk_run ozmd "http://127.0.0.1:$port/")
kill "$loop" 2>/dev/null || true
wait "$loop" 2>/dev/null || true
loop=""
echo "10 KB page while 9 MB deploys run: $rps req/s, p99 $p99 ms"
start=$(date +%s.%N)
for _ in $(seq 1 30); do deploy_big; done
end=$(date +%s.%N)
echo "30 more 9 MB deploys in $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}') s; ozmd RSS after them: $(rss)"

# 60 slow clients and normal requests, each on a new connection.
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -o "$work/ozmd_load" bench/ozmd_load.cc \
  $(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto -pthread
"$work/ozmd_load" "$port" --slow 60 200 60

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
