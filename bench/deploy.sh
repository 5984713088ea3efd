#!/usr/bin/env bash
# Times `ozm deploy --dry-run --json` on a generated node app of 300 files (~10 MB of
# text, PNG and JPEG) against a baseline that only reads the same files and
# Base64-encodes them, in one hyperfine run; reports medians, the ratio and peak memory.
# Then times a real upload of the same folder to a local peer that accepts anything.
# Usage: bench/deploy.sh [BUILD_DIR]   (default: build, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ozm="$(pwd)/$build/ozm"
[ -x "$ozm" ] || { echo "no $ozm: build first" >&2; exit 1; }
source bench/hyperfine.sh

work=$(mktemp -d)
trap 'kill $peer 2>/dev/null || true; rm -rf "$work"' EXIT
app="$work/app"
python3 - "$app" <<'PY'
import os, random, sys, struct, zlib
root = sys.argv[1]
random.seed(7)
os.makedirs(root + "/src", exist_ok=True)
os.makedirs(root + "/img", exist_ok=True)
open(root + "/package.json", "w").write('{"name":"bench","scripts":{"start":"node server.js"}}\n')
open(root + "/server.js", "w").write("require('http').createServer((q,s)=>s.end('ok')).listen(process.env.PORT)\n")
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()
def png(n):
    raw = bytes(random.getrandbits(8) for _ in range(n))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0)) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")
def jpeg(n):
    return b"\xff\xd8\xff\xe0" + bytes(random.getrandbits(8) for _ in range(n)) + b"\xff\xd9"
total = 0
for i in range(238):  # text: ~3 MB
    body = " ".join(random.choice(words) for _ in range(2200))
    open(f"{root}/src/mod{i:03d}.js", "w").write(f"// module {i}\nexport const text = `{body}`;\n")
for i in range(30):   # images: ~7 MB
    open(f"{root}/img/pic{i:02d}.png", "wb").write(png(120_000))
    open(f"{root}/img/photo{i:02d}.jpg", "wb").write(jpeg(115_000))
PY
files=$(find "$app" -type f | wc -l)
bytes=$(du -sb "$app" | cut -f1)
echo "folder: $files files, $bytes bytes"

export OZM_CONFIG_DIR="$work/config" OZM_API="http://127.0.0.1:9"  # unreachable: default limits
# Limits are the defaults (10 MiB, 300 files) since the API cannot be reached.
hyperfine -N --warmup 3 --runs 20 --export-json "$work/t.json" \
  -n baseline "bash -c 'cat $(find "$app" -type f | sort | tr '\n' ' ') | base64 -w0 > /dev/null'" \
  -n "ozm deploy --dry-run --json" "bash -c 'cd $app && $ozm deploy --dry-run --json > /dev/null'" >/dev/null
python3 - "$work/t.json" <<'PY'
import json, sys
rs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
b = rs["baseline"]["median"]; o = rs["ozm deploy --dry-run --json"]["median"]
print(f"baseline (cat | base64)      median {b*1000:8.1f} ms")
print(f"ozm deploy --dry-run --json  median {o*1000:8.1f} ms   ratio {o/b:4.2f}")
PY
peak=$( { cd "$app" && /usr/bin/time -v "$ozm" deploy --dry-run --json > /dev/null; } 2>&1 | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
echo "peak memory (dry run): ${peak} KB = $(python3 -c "print(round($peak*1024/$bytes, 2))") x the upload's bytes"

# A real upload: a peer that reads the whole body and answers a deploy.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$port" <<'PY' &
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b'{"version":"1","limits":{"bytes_per_app":20971520}}'
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_POST(self):
        n = int(self.headers["Content-Length"]); self.rfile.read(n)
        body = json.dumps({"app_id": "bench", "url": "http://bench.localhost", "version": 1}).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
peer=$!
sleep 0.5
export OZM_API="http://127.0.0.1:$port"
hyperfine -N --warmup 2 --runs 15 --export-json "$work/u.json" \
  -n "dry run" "bash -c 'cd $app && $ozm deploy --dry-run --json > /dev/null'" \
  -n "upload" "bash -c 'cd $app && $ozm deploy --app bench --json > /dev/null'" \
  --prepare "bash -c 'mkdir -p $work/config && printf %s \"{\\\"bench\\\":{\\\"token\\\":\\\"t\\\"}}\" > $work/config/apps.json'" >/dev/null
python3 - "$work/u.json" <<'PY'
import json, sys
rs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
d = rs["dry run"]["median"]; u = rs["upload"]["median"]
print(f"deploy with upload to a local peer  median {u*1000:8.1f} ms (sending the body: ~{(u-d)*1000:.1f} ms over the dry run)")
PY
