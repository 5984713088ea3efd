#!/usr/bin/env bash
# Peak memory of `zorbu get` downloading a 50 MB file, to a file and to stdout, beside
# the program's baselines (`zorbu version`, and `zorbu get` of 1 KB): the download is written as it arrives, so
# its peak stays near the baseline whatever the file's size.
# Usage: bench/get_memory.sh [BUILD_DIR] [MB]   (defaults: build, 50)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-50}
zorbu="$(pwd)/$build/zorbu"
[ -x "$zorbu" ] || { echo "no $zorbu: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. bench/lib.sh

head -c "$((mb << 20))" /dev/urandom >"$work/big.bin"
head -c 1024 /dev/urandom >"$work/small.bin"

# An agent that serves the files of $work, in pieces, after checking the password.
cat >"$work/serve.py" <<'PY'
import http.server, os, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path))
        if self.headers.get("Authorization") != "Bearer bench-pw":
            self.send_response(401); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 16):
                self.wfile.write(chunk)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$work/serve.py" "$work" >"$work/port" &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

export OZM_CONFIG_DIR="$work/cfg" ZORBU_URL="http://127.0.0.1:$port" ZORBU_PASSWORD=bench-pw
rss() { awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time"; }

printf '%-22s %14s\n' run peak_rss_kib
/usr/bin/time -v -o "$work/time" "$zorbu" version >/dev/null
printf '%-22s %14s\n' "version (baseline)" "$(rss)"
/usr/bin/time -v -o "$work/time" "$zorbu" get small.bin "$work/small.out" >/dev/null
printf '%-22s %14s\n' "get 1 KB to a file" "$(rss)"
/usr/bin/time -v -o "$work/time" "$zorbu" get big.bin "$work/out.bin" >/dev/null
printf '%-22s %14s\n' "get ${mb} MB to a file" "$(rss)"
cmp -s "$work/big.bin" "$work/out.bin" || { echo "the downloaded file differs" >&2; exit 1; }
/usr/bin/time -v -o "$work/time" "$zorbu" get big.bin - >"$work/stdout.bin"
printf '%-22s %14s\n' "get ${mb} MB to stdout" "$(rss)"
cmp -s "$work/big.bin" "$work/stdout.bin" || { echo "stdout differs" >&2; exit 1; }
