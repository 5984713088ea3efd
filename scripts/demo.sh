#!/usr/bin/env bash
# Installs what is missing, builds, and shows the main job end to end on this machine:
# a local hosting service (ozmd) on loopback, the static and the Node starter apps written
# by `ozm init`, deployed there by `ozm deploy`, and their live addresses answering (the
# Node app counting visits); then a Zorbu, a personal agent on the same service, signed
# in to with `zorbu login`, asked something and given a shell command. The service keeps
# running afterwards; the last line says how to stop it.
#
# OZM_DEMO_BIN=DIR skips installing and building and runs the programs in DIR (the tests
# run the demo so against the build under test).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${OZM_DEMO_BIN:-}" ]; then
  bin=$OZM_DEMO_BIN
else
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build ozm ozmd
  bin=$PWD/build
fi

demo=$(mktemp -d)
# shellcheck source=scripts/local-ozmd.sh
. scripts/local-ozmd.sh
start_ozmd "$bin/ozmd" "$demo"
echo
cat "$demo/ozmd.log"

# The deploy tool talks to the local service, with a config folder of its own so that
# the user's real tokens are not touched.
export OZM_API="http://127.0.0.1:$port"
export OZM_CONFIG_DIR="$demo/config"
export OZM_NO_BROWSER=1
mkdir "$demo/hello"
cd "$demo/hello"

echo
echo "\$ ozm init"
"$bin/ozm" init
echo
echo "\$ ozm deploy"
"$bin/ozm" deploy
url=$("$bin/ozm" open)
host=${url#http://}
host=${host%%/*}
echo
echo "\$ curl $url"
# Apps are told apart by their host name; --resolve spares the system resolver.
curl -sS --fail --resolve "$host:127.0.0.1" -D - "$url"
echo
echo "\$ ozm status"
"$bin/ozm" status

# The Node starter: a server with a visit counter, run by ozmd behind the app's address.
mkdir "$demo/counter"
cd "$demo/counter"
echo
echo "\$ ozm init --node"
"$bin/ozm" init --node
echo
echo "\$ ozm deploy"
"$bin/ozm" deploy
url=$("$bin/ozm" open)
host=${url#http://}
host=${host%%/*}
for _ in 1 2; do
  echo
  echo "\$ curl $url"
  curl -sS --fail --resolve "$host:127.0.0.1" "$url" | grep -E "Visits: [0-9]+"
done
echo
echo "\$ ozm logs"
"$bin/ozm" logs
echo
echo "\$ ozm status"
"$bin/ozm" status

# A Zorbu: an app of kind harness is a personal agent. Its password is in the deploy's
# answer only once; it goes from there straight into the agent client's store, never
# onto the screen.
mkdir "$demo/agent"
cd "$demo/agent"
agent="http://zed.localhost:$port"
echo
echo "\$ ozm deploy --kind harness --name zed --json | jq -r .harness.password | zorbu login $agent --password-stdin"
"$bin/ozm" deploy --kind harness --name zed --json | jq -r .harness.password |
  "$bin/zorbu" login "$agent" --password-stdin
echo
echo "\$ zorbu ask \"hello, who are you?\""
"$bin/zorbu" ask "hello, who are you?"
echo
echo "\$ zorbu ask \"count to 12\""
"$bin/zorbu" ask "count to 12"
echo
echo "\$ zorbu sh 'echo \"hello from \$(pwd)\"; uname -sm'"
"$bin/zorbu" sh 'echo "hello from $(pwd)"; uname -sm'
echo
echo "\$ zorbu status"
"$bin/zorbu" status

echo
echo "The apps are in $demo/hello and $demo/counter (OZM_API=$OZM_API OZM_CONFIG_DIR=$OZM_CONFIG_DIR);"
echo "the Zorbu answers at $agent (zorbu keeps its sign-in in $OZM_CONFIG_DIR)."
echo "ozmd keeps running with its data in $demo/data. Stop it with: kill $pid"
