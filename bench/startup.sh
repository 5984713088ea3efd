#!/usr/bin/env bash
# Times `ozm version` and `ozm help` against a plain C++ "hello" built with the same
# compiler and flags: whole process, warm-up first, median of many runs, and the ratio.
# Usage: bench/startup.sh [BUILD_DIR]   (default: build, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ozm="$build/ozm"
[ -x "$ozm" ] || { echo "no $ozm: build first (cmake -S . -B $build -G Ninja && ninja -C $build)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing: bash scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
${CXX:-c++} -std=c++20 -O2 -o "$work/hello" bench/hello.cc
# The same "hello" made to load the libraries ozm links: the cost of loading them alone.
${CXX:-c++} -std=c++20 -O2 -o "$work/hello-libs" bench/hello.cc -Wl,--no-as-needed \
  $(pkg-config --libs libcurl re2 libcrypto)

export OZM_CONFIG_DIR="$work/config"
hyperfine -N --warmup 20 --runs 300 --export-json "$work/t.json" \
  -n hello "$work/hello" \
  -n "hello + libs" "$work/hello-libs" \
  -n "ozm version" "$ozm version" \
  -n "ozm help" "$ozm help" >/dev/null 2>&1

python3 - "$work/t.json" <<'PY'
import json, sys
rs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = rs["hello"]["median"]
for name in ("hello", "hello + libs", "ozm version", "ozm help"):
    m = rs[name]["median"]
    print(f"{name:13s} median {m*1000:7.3f} ms   ratio {m/base:5.2f}")
PY

# How much of a start is the dynamic loader resolving the libraries.
echo "shared libraries: $(ldd "$ozm" | wc -l) (hello: $(ldd "$work/hello" | wc -l))"
# The loader's own account of its work (cycles; compare with the medians above).
echo "ozm version, dynamic loader:"
LD_DEBUG=statistics "$ozm" version 2>&1 >/dev/null | grep -E "total startup time|time needed for relocation" | sed 's/^ *[0-9]*: */  /'
echo "hello, dynamic loader:"
LD_DEBUG=statistics "$work/hello" 2>&1 >/dev/null | grep -E "total startup time|time needed for relocation" | sed 's/^ *[0-9]*: */  /'
