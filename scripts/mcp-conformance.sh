#!/usr/bin/env bash
# Runs the MCP conformance suite's client scenarios that concern ozmd's MCP client
# against it (build/ozmd-build/mcp_conformance_client, or the program given; build first).
# ctest runs it as McpConformance.ClientScenarios. The suite and the Node
# it needs (22 or later) come from npm (scripts/npm-tools.sh). The auth/ scenarios run the OAuth sign-in with ozmd's own
# pieces (agent/oauth.h), the client playing the browser. Left out: elicitation (ozmd
# answers no server requests); the client-credentials and cross-app-access extensions
# (ozmd signs in on behalf of a person, in a browser, and holds no private keys or
# identity-provider tokens).
set -euo pipefail
cd "$(dirname "$0")/.."

# The client program to check: the one in build/ unless another build's is named.
client="${1:-$PWD/build/ozmd-build/mcp_conformance_client}"
[ -x "$client" ] || { echo "build first: ninja -C build mcp_conformance_client" >&2; exit 2; }
# shellcheck source=scripts/npm-tools.sh
. scripts/npm-tools.sh
PATH="$(dirname "$node"):$PATH"
export PATH

auth=(metadata-default metadata-var1 metadata-var2 metadata-var3 basic-cimd
  scope-from-www-authenticate scope-from-scopes-supported scope-omitted-when-undefined
  scope-step-up scope-retry-limit token-endpoint-auth-basic token-endpoint-auth-post
  token-endpoint-auth-none pre-registration 2025-03-26-oauth-metadata-backcompat
  2025-03-26-oauth-endpoint-fallback resource-mismatch offline-access-scope
  offline-access-not-supported)
# The client ID the basic-cimd scenario's authorization server expects as a metadata
# document address (ozmd itself has no https address to publish one at).
export OZM_OAUTH_CLIENT_DOCUMENT=https://conformance-test.local/client-metadata.json

failed=0
for scenario in initialize tools_call sse-retry "${auth[@]/#/auth/}"; do
  node "$tools/node_modules/@modelcontextprotocol/conformance/dist/index.js" client \
    --command "$client" --scenario "$scenario" || failed=1
done
exit "$failed"
