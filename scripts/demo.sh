#!/usr/bin/env bash
# Installs what is missing, builds the program and shows its main job as far as it goes
# today: a starter app written by `ozm init`, ready for `ozm deploy`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build ozm

demo=$(mktemp -d)
echo
echo "\$ ozm init $demo/hello --node"
./build/ozm init "$demo/hello" --node
echo
for f in "$demo"/hello/*; do
  echo "--- $(basename "$f")"
  cat "$f"
done
echo
echo "\$ ozm help"
./build/ozm help
echo
echo "The starter is in $demo/hello; the program is build/ozm (and build/zorbu)."
