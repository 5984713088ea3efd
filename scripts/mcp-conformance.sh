#!/usr/bin/env bash
# Runs the MCP conformance suite's client scenarios that concern ozmd's MCP client
# against it (build/ozmd-build/mcp_conformance_client, or the program given; build first).
# ctest runs it as McpConformance.ClientScenarios. The suite and the Node
# it needs (22 or later) come from npm into a cache folder, OZM_CONFORMANCE_DIR (default
# ~/.cache/ozm-mcp-conformance). Left out: elicitation (ozmd answers no server requests)
# and the OAuth scenarios (connectors take a token).
set -euo pipefail
cd "$(dirname "$0")/.."

# The client program to check: the one in build/ unless another build's is named.
client="${1:-$PWD/build/ozmd-build/mcp_conformance_client}"
[ -x "$client" ] || { echo "build first: ninja -C build mcp_conformance_client" >&2; exit 2; }
dir="${OZM_CONFORMANCE_DIR:-$HOME/.cache/ozm-mcp-conformance}"
mkdir -p "$dir"
if [ ! -x "$dir/node_modules/node/bin/node" ] ||
  [ ! -f "$dir/node_modules/@modelcontextprotocol/conformance/dist/index.js" ]; then
  (cd "$dir" && npm install --no-audit --no-fund node@22 @modelcontextprotocol/conformance@0.1.16)
fi
export PATH="$dir/node_modules/node/bin:$PATH"

failed=0
for scenario in initialize tools_call sse-retry; do
  node "$dir/node_modules/@modelcontextprotocol/conformance/dist/index.js" client \
    --command "$client" --scenario "$scenario" || failed=1
done
exit "$failed"
