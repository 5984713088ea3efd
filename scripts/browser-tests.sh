#!/usr/bin/env bash
# Drives the Zorbu's web page in headless Chromium against a real ozmd on loopback: a
# Zorbu "zed" on the built-in brain, a Zorbu "evil" whose model and MCP connector the
# hostile-content test scripts, and a Node app "echo" for a WebSocket through the app
# proxy; the OAuth case starts npm's oauth2-mock-server and a small MCP server behind it
# (scripts/oauth-mock/). Runs tests/web/*.mjs, or the files named. ctest runs it as
# WebPage.Browser. The browser is the system's chromium; puppeteer-core,
# oauth2-mock-server and a Node 22 for them come from npm (scripts/npm-tools.sh).
#
# Usage: scripts/browser-tests.sh [BUILD_DIR] [TEST.mjs...]
#        scripts/browser-tests.sh --screenshot [BUILD_DIR]   writes docs/screenshot-chat.png
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

shot=0
if [ "${1:-}" = --screenshot ]; then
  shot=1
  shift
fi
build=${1:-build}
[ $# -gt 0 ] && shift
bin=$(cd "$build" && pwd)
[ -x "$bin/ozmd" ] && [ -x "$bin/ozm" ] && [ -x "$bin/zorbu" ] ||
  { echo "build first: ninja -C $build ozm ozmd zorbu" >&2; exit 2; }
chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] || { echo "chromium is not installed: bash scripts/install-deps.sh" >&2; exit 2; }
command -v jq >/dev/null || { echo "jq is not installed: bash scripts/install-deps.sh" >&2; exit 2; }

# shellcheck source=scripts/npm-tools.sh
. scripts/npm-tools.sh

work=$(mktemp -d)
pid=""
cleanup() {
  local status=$?
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  # A sanitizer build of ozmd reports into its log, up to its exit: that fails the run.
  if grep -qE "ERROR: (Address|Leak|Thread)Sanitizer|runtime error:" "$work/ozmd.log" 2>/dev/null; then
    echo "# ozmd's sanitizer report:" >&2
    sed 's/^/# /' "$work/ozmd.log" | grep -A40 -E "Sanitizer|runtime error:" | head -n 80 >&2
    status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# shellcheck source=scripts/local-ozmd.sh
. scripts/local-ozmd.sh
start_ozmd "$bin/ozmd" "$work"

export OZM_API="http://127.0.0.1:$port" OZM_CONFIG_DIR="$work/config" OZM_NO_BROWSER=1
mkdir -m 700 "$work/web"
# Each password goes from the deploy's answer into a file of its own, never to the output.
for name in zed evil; do
  mkdir "$work/$name"
  (cd "$work/$name" && "$bin/ozm" deploy --kind harness --name "$name" --json -q 2>"$work/deploy.err") |
    jq -r '.harness.password // empty' >"$work/web/$name.password" || true
  [ -s "$work/web/$name.password" ] || {
    echo "deploying the Zorbu $name failed:" >&2
    cat "$work/deploy.err" >&2
    exit 1
  }
done

# The echo app answers WebSocket handshakes itself and echoes each short frame.
cp -r tests/apps/ws-echo "$work/echo"
(cd "$work/echo" && "$bin/ozm" deploy --name echo -q >/dev/null 2>"$work/deploy.err") || {
  echo "deploying the app echo failed:" >&2
  cat "$work/deploy.err" >&2
  exit 1
}

export OZM_WEB_PORT=$port OZM_WEB_DIR=$work/web OZM_BROWSER_DIR=$tools CHROMIUM=$chromium
export OZM_BIN_DIR=$bin
if [ "$shot" = 1 ]; then
  "$node" tests/web/screenshot.mjs "$root/docs/screenshot-chat.png"
  exit 0
fi

tests=("$@")
if [ ${#tests[@]} -eq 0 ]; then
  for f in tests/web/*.mjs; do
    case $(basename "$f") in lib.mjs | screenshot.mjs) ;; *) tests+=("$f") ;; esac
  done
fi
failed=0
for t in "${tests[@]}"; do
  "$node" "$t" || failed=1
done
if [ "$failed" = 1 ]; then
  echo "# ozmd's log, last lines:"
  tail -n 40 "$work/ozmd.log" | sed 's/^/# /'
fi
exit "$failed"
