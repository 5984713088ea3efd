#!/usr/bin/env bash
# Peak memory and wall time of `ozm deploy` refusing a folder that holds a 1 GiB (sparse)
# text file, against `ozm version` in the same run as the baseline. The refusal should
# come from the file's size on disk, so its peak stays near the baseline's.
# Usage: bench/huge_file.sh [BUILD_DIR] [OTHER_OZM]   (default: build; OTHER_OZM, say an
# older build, is measured the same way for comparison)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ozm="$(pwd)/$build/ozm"
[ -x "$ozm" ] || { echo "no $ozm: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app" "$work/config"
echo '<h1>hi</h1>' > "$work/app/index.html"
truncate -s 1G "$work/app/big.txt"

# No service: the limits fall back to the defaults at once.
export OZM_CONFIG_DIR="$work/config" OZM_API=http://127.0.0.1:1 HOME="$work"

# Prints "peak_kib seconds" of one run (the run's own failure is expected).
measure() {
  (cd "$work/app" && /usr/bin/time -v "$@" >/dev/null 2>"$work/time.txt") || true
  awk -F': ' '/Maximum resident set size/ {kib=$2}
              /Elapsed \(wall clock\)/ {n=split($2, p, ":"); s=0; for (i=1;i<=n;i++) s=s*60+p[i]}
              END {print kib, s}' "$work/time.txt"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

report() {  # label, binary
  local peaks=() secs=()
  measure "$2" deploy >/dev/null  # warm-up
  for _ in 1 2 3 4 5; do
    read -r kib s < <(measure "$2" deploy)
    peaks+=("$kib"); secs+=("$s")
  done
  local peak sec
  peak=$(printf '%s\n' "${peaks[@]}" | median)
  sec=$(printf '%s\n' "${secs[@]}" | median)
  printf '%-44s peak %8s KiB  (%.1fx baseline)  wall %ss\n' "$1" "$peak" \
    "$(awk -v a="$peak" -v b="$base" 'BEGIN {print a / b}')" "$sec"
}

bases=()
for _ in 1 2 3 4 5; do read -r kib _ < <(measure "$ozm" version); bases+=("$kib"); done
base=$(printf '%s\n' "${bases[@]}" | median)
printf '%-44s peak %8s KiB\n' "baseline: ozm version" "$base"
report "deploy, 1 GiB file" "$ozm"
if [ -n "${2:-}" ]; then report "deploy, 1 GiB file ($2)" "$2"; fi
