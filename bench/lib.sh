# Shared by the bench scripts (sourced, not run): a scratch folder removed on exit, with
# the background server named by $pid stopped first, and a local ozmd started in it.

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=scripts/local-ozmd.sh
. scripts/local-ozmd.sh

# deploy_node_app OZM NAME: deploys the Node app in $work/app (its server.js) as NAME to the
# ozmd that start_ozmd started, and waits until it listens; sets $direct (the app's own
# port) and $host (its name at ozmd).
deploy_node_app() {
  export OZM_API="http://127.0.0.1:$port" OZM_CONFIG_DIR="$work/config" OZM_NO_BROWSER=1
  echo '{"name": "bench", "private": true, "main": "server.js"}' >"$work/app/package.json"
  (cd "$work/app" && "$1" deploy --name "$2" -q >/dev/null 2>&1)
  direct=""
  for _ in $(seq 1 300); do
    direct=$(cd "$work/app" && "$1" logs -n 500 | sed -n 's/.*listens on PORT \([0-9]*\).*/\1/p' | tail -1)
    [ -n "$direct" ] && break
    sleep 0.1
  done
  [ -n "$direct" ] || { echo "the app did not start" >&2; cat "$work/ozmd.log" >&2; exit 1; }
  host="$2.localhost:$port"
}
