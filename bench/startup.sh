#!/usr/bin/env bash
# Start-up cost, in one hyperfine run: `ozm version`, `ozm help` and `zorbu help` against a
# plain C++ "hello" built with the same compiler, and `ozm status` against a local ozmd
# against `curl -s` fetching the same address with the same token. Whole processes,
# warm-up first, medians and the ratios (goals: at most 1.5 for the first three, 1.2 for
# status).
# Usage: bench/startup.sh [BUILD_DIR]   (default: build, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(cd "$build" && pwd)
[ -x "$bin/ozm" ] && [ -x "$bin/ozmd" ] ||
  { echo "no $bin/ozm or ozmd: build first (cmake -S . -B $build -G Ninja && ninja -C $build)" >&2; exit 1; }
source bench/hyperfine.sh
source bench/lib.sh

${CXX:-c++} -std=c++20 -O2 -o "$work/hello" bench/hello.cc

# A deployed app to ask for its status.
start_ozmd "$bin/ozmd" "$work"
export OZM_CONFIG_DIR="$work/config" OZM_API="http://127.0.0.1:$port" OZM_NO_BROWSER=1
mkdir "$work/app"
cd "$work/app"
"$bin/ozm" init -q >/dev/null
"$bin/ozm" deploy -q >/dev/null 2>&1
url=$(python3 - "$OZM_CONFIG_DIR/apps.json" "$OZM_API" <<'PY'
import json, sys
apps = json.load(open(sys.argv[1]))
app_id = next(iter(apps))
print(f"{sys.argv[2]}/v0.1/apps/{app_id}")
PY
)
# The token goes to curl in a header file, not on its command line.
python3 - "$OZM_CONFIG_DIR/apps.json" >"$work/auth" <<'PY'
import json, sys
app = next(iter(json.load(open(sys.argv[1])).values()))
print("Authorization: Bearer " + app["token"])
PY
"$bin/ozm" status >/dev/null

hyperfine -N --warmup 20 --runs 200 --export-json "$work/t.json" \
  -n hello "$work/hello" \
  -n "ozm version" "$bin/ozm version" \
  -n "ozm help" "$bin/ozm help" \
  -n "zorbu help" "$bin/zorbu help" \
  -n "curl -s" "curl -s -H @$work/auth $url" \
  -n "ozm status" "$bin/ozm status" >/dev/null 2>&1

python3 - "$work/t.json" <<'PY'
import json, sys
rs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
rows = [("hello", "hello"), ("ozm version", "hello"), ("ozm help", "hello"),
        ("zorbu help", "hello"), ("curl -s", "curl -s"), ("ozm status", "curl -s")]
for name, base in rows:
    m = rs[name]
    ratio = f"ratio {m / rs[base]:5.2f} against {base}" if name != base else "(baseline)"
    print(f"{name:12s} median {m * 1000:7.3f} ms   {ratio}")
PY

echo "shared libraries at start: ozm $(ldd "$bin/ozm" | wc -l), hello $(ldd "$work/hello" | wc -l)"
