#!/usr/bin/env bash
# Tests the published Linux files on the systems they are for. In minimal Debian 11, 12
# and 13 roots (debootstrap --variant=minbase, cached by scripts/debian-root.sh) the amd64
# build runs `version`, `init` and a dry run, and a request fails with the hint to install
# libcurl; in the same roots with libcurl added, it deploys to an ozmd on loopback (this
# host's) and `zorbu login` and `zorbu ask` talk to a Zorbu there. The arm64 build runs
# its unit tests and `version`, `init` and a dry run under qemu-user, on Debian 11's
# arm64 C library.
#
#   scripts/test-release.sh [OUTDIR]
#
# Without OUTDIR, scripts/release.sh publishes into a temporary folder first.
#   OZM_RELEASE_SUITES  the Debian releases (default "bullseye bookworm trixie")
#   OZM_RELEASE_ARM64   0 leaves the arm64 build out
#   OZM_HOST_BUILD      this host's build, with ozmd (default build; made when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
suites=${OZM_RELEASE_SUITES:-bullseye bookworm trixie}
arm64=${OZM_RELEASE_ARM64:-1}
host_build=${OZM_HOST_BUILD:-$root/build}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
log() { printf '== %s\n' "$*" >&2; }
fail() {
  printf 'test-release.sh: %s\n' "$*" >&2
  exit 1
}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ $# -ge 1 ]; then
  out=$(cd "$1" && pwd)
else
  out=$work/release
  OZM_RELEASE_ARM64=$arm64 sh "$root/scripts/release.sh" "$out" >&2
fi
amd64=$out/ozm-linux-amd64
[ -f "$amd64" ] || fail "no $amd64"
grep -q ' ozm-linux-amd64$' "$out/SHA256SUMS" || fail "SHA256SUMS has no line for ozm-linux-amd64"
if [ "$arm64" != 0 ]; then
  [ -f "$out/ozm-linux-arm64" ] || fail "no $out/ozm-linux-arm64"
  grep -q ' ozm-linux-arm64$' "$out/SHA256SUMS" || fail "SHA256SUMS has no line for ozm-linux-arm64"
fi

[ -x "$host_build/ozmd" ] || {
  cmake -S "$root" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$host_build" ozmd >&2
}
command -v jq >/dev/null || fail "jq is needed"

# expect WHAT STATUS WANTED-STATUS OUTPUT PATTERN: fails naming WHAT unless the command
# ended as wanted and its output holds PATTERN.
expect() {
  local what=$1 status=$2 wanted=$3 output=$4 pattern=$5
  [ "$status" = "$wanted" ] || fail "$what: exit $status, not $wanted:"$'\n'"$output"
  grep -qE -- "$pattern" <<<"$output" || fail "$what: no \"$pattern\" in:"$'\n'"$output"
}

# in_root ROOT DIR COMMAND...: runs COMMAND in ROOT, the system under test, as its own
# programs would run: its C library and libraries, nothing of this host's but the program
# (as ozm and zorbu on PATH), DIR as the home and working folder, and loopback.
in_root() {
  local r=$1 dir=$2
  shift 2
  $SUDO bwrap --ro-bind "$r" / --dev /dev --proc /proc --tmpfs /tmp --tmpfs /opt \
    --ro-bind "$amd64" /opt/ozm/ozm --ro-bind "$amd64" /opt/ozm/zorbu --bind "$dir" /opt/home \
    --chdir /opt/home --clearenv --setenv HOME /opt/home --setenv PATH /opt/ozm:/usr/bin:/bin \
    --setenv OZM_CONFIG_DIR /opt/home/.config/ozm --setenv OZM_NO_BROWSER 1 \
    ${OZM_API:+--setenv OZM_API "$OZM_API"} "$@"
}

# The local commands, on a system without libcurl.
bare_checks() {
  local r=$1 name=$2
  local dir=$work/$name-bare st o
  mkdir -p "$dir"
  st=0 o=$(in_root "$r" "$dir" ozm version 2>&1) || st=$?
  expect "$name: ozm version" "$st" 0 "$o" '^ozm [0-9]'
  st=0 o=$(in_root "$r" "$dir" ozm init 2>&1) || st=$?
  expect "$name: ozm init" "$st" 0 "$o" 'Wrote a static starter'
  st=0 o=$(in_root "$r" "$dir" ozm deploy --dry-run 2>&1) || st=$?
  expect "$name: ozm deploy --dry-run" "$st" 0 "$o" 'Dry run: nothing uploaded'
  st=0 o=$(OZM_API=http://127.0.0.1:9 in_root "$r" "$dir" ozm deploy 2>&1) || st=$?
  expect "$name: a deploy without libcurl" "$st" 1 "$o" \
    'cannot load the HTTP library libcurl.so.4.*'$'\n''hint: install libcurl 4'
}

# The main job against ozmd: a static app deployed and answering, a Zorbu deployed,
# signed in to and asked.
service_checks() {
  local r=$1 name=$2
  local dir=$work/$name st o url host password
  mkdir -p "$dir/app" "$dir/agent"
  export OZM_API=http://127.0.0.1:$port
  st=0 o=$(in_root "$r" "$dir" sh -c 'cd app && ozm init && ozm deploy' 2>&1) || st=$?
  expect "$name: ozm deploy" "$st" 0 "$o" 'localhost'
  st=0 url=$(in_root "$r" "$dir" sh -c 'cd app && ozm open' 2>&1) || st=$?
  expect "$name: ozm open" "$st" 0 "$url" '^http://'
  host=${url#http://}
  host=${host%%/*}
  curl -sS --fail --resolve "$host:127.0.0.1" "$url" | grep -q '<html' ||
    fail "$name: the deployed app does not answer at $url"
  # The answer holds the agent's password: only its remarks are ever shown.
  st=0 o=$(in_root "$r" "$dir" sh -c "cd agent && ozm deploy --kind harness --name z$name --json" \
    2>"$dir/remarks") || st=$?
  password=$(jq -r '.harness.password // empty' <<<"$o" 2>/dev/null || true)
  [ "$st" = 0 ] && [ -n "$password" ] ||
    fail "$name: ozm deploy --kind harness: exit $st, no password:"$'\n'"$(cat "$dir/remarks")"
  st=0 o=$(printf '%s\n' "$password" |
    in_root "$r" "$dir" zorbu login "http://z$name.localhost:$port" --password-stdin 2>&1) || st=$?
  expect "$name: zorbu login" "$st" 0 "$o" '.'
  st=0 o=$(in_root "$r" "$dir" zorbu ask "hello, who are you?" 2>&1) || st=$?
  expect "$name: zorbu ask" "$st" 0 "$o" '[A-Za-z]'
  unset OZM_API
}

# shellcheck source=scripts/local-ozmd.sh
. "$root/scripts/local-ozmd.sh"
mkdir -p "$work/ozmd"
start_ozmd "$host_build/ozmd" "$work/ozmd"

for suite in $suites; do
  case $suite in
    bullseye) name=debian11 curl=libcurl4 ;;
    bookworm) name=debian12 curl=libcurl4 ;;
    trixie) name=debian13 curl=libcurl4t64 ;;
    *) fail "unknown Debian release $suite" ;;
  esac
  log "$name ($suite): the amd64 build"
  bare=$(bash "$root/scripts/debian-root.sh" "$name-minbase" "$suite")
  bare_checks "$bare" "$name"
  with_curl=$(bash "$root/scripts/debian-root.sh" "$name-curl" "$suite" "$curl")
  service_checks "$with_curl" "$name"
done

if [ "$arm64" != 0 ]; then
  log "arm64 under qemu-user: unit tests, version, init and a dry run"
  build=$root/build-linux-arm64
  [ -x "$build/tests/unit_tests" ] || fail "no arm64 unit tests in $build (scripts/build-linux.sh arm64)"
  sysroot=$(sed -n 's/^OZM_LINUX_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
  # Left out under emulation, as qemu-user runs one program and no more: a death test
  # that starts the test program again, a child (this host's bash) that the arm64
  # preload module cannot enter, and a pseudo-terminal (qemu finds the root's /dev/ptmx,
  # a node without its devpts).
  (cd "$build" && ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" \
    -E '^(InterruptsDeathTest\.EndByInterruptEndsAsTheSignalWould|LoopbackGuard\.AnotherAddressIsRefusedAndNoted|Pty\.IsATerminalAndEchoTurnsOffAndOn)$' >&2) ||
    fail "the arm64 unit tests failed"
  dir=$work/arm64
  mkdir -p "$dir"
  run_arm64() { (cd "$dir" && env -i HOME="$dir" PATH=/usr/bin:/bin OZM_CONFIG_DIR="$dir/.config/ozm" \
    qemu-aarch64 -L "$sysroot" "$out/ozm-linux-arm64" "$@" 2>&1); }
  st=0 o=$(run_arm64 version) || st=$?
  expect "arm64: ozm version" "$st" 0 "$o" '^ozm [0-9]'
  st=0 o=$(run_arm64 init) || st=$?
  expect "arm64: ozm init" "$st" 0 "$o" 'Wrote a static starter'
  st=0 o=$(run_arm64 deploy --dry-run) || st=$?
  expect "arm64: ozm deploy --dry-run" "$st" 0 "$o" 'Dry run: nothing uploaded'
fi
echo "The published Linux builds passed on: $suites$([ "$arm64" != 0 ] && echo ', arm64 under qemu')."
