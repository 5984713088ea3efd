#!/usr/bin/env bash
# Peak memory and output size of `ozm doctor --json` when the API answers 200 with a
# 64 MiB body that is not JSON, for two shapes: a page ("<html>...") and an unterminated
# JSON string ("\"aaa..."), where a decoder's error would quote the whole token.
# Usage: bench/answer_memory.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ozm="$(pwd)/$build/ozm"
[ -x "$ozm" ] || { echo "no $ozm: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. bench/lib.sh

for shape in html string; do
  python3 - "$work/$shape.body" "$shape" <<'PY'
import sys
size = 64 << 20
head = b"<html>" if sys.argv[2] == "html" else b'"'
with open(sys.argv[1], "wb") as f:
    f.write(head + b"a" * (size - len(head)))
PY
done

cat >"$work/serve.py" <<'PY'
import http.server, os, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(root, open(os.path.join(root, "shape")).read().strip() + ".body"), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
echo html >"$work/shape"
python3 "$work/serve.py" "$work" >"$work/port" &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

printf '%-8s %14s %14s %14s\n' shape peak_rss_kib stdout_bytes stderr_bytes
for shape in html string; do
  echo "$shape" >"$work/shape"
  OZM_CONFIG_DIR="$work/cfg" OZM_API="http://127.0.0.1:$port" \
    /usr/bin/time -v -o "$work/time" "$ozm" doctor --json >"$work/out" 2>"$work/err" || true
  rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
  printf '%-8s %14s %14s %14s\n' "$shape" "$rss" "$(wc -c <"$work/out")" "$(wc -c <"$work/err")"
done
