#!/usr/bin/env bash
# The OAuth sign-in of an MCP connector end to end (ozmd/conformance/oauth_mock_e2e.cc,
# build/ozmd-build/mcp_oauth_e2e or the program given; build first): npm's
# oauth2-mock-server guards a small Node MCP server (scripts/oauth-mock/), and the real
# ozmd and zorbu sign in to it. ctest runs it as McpOAuth.MockServer. The packages, and
# the Node they need (22 or later), come from npm into a cache folder, OZM_OAUTH_MOCK_DIR
# (default ~/.cache/ozm-oauth-mock).
set -euo pipefail
cd "$(dirname "$0")/.."

program="${1:-$PWD/build/ozmd-build/mcp_oauth_e2e}"
[ -x "$program" ] || { echo "build first: ninja -C build mcp_oauth_e2e" >&2; exit 2; }
dir="${OZM_OAUTH_MOCK_DIR:-$HOME/.cache/ozm-oauth-mock}"
mkdir -p "$dir"
if [ ! -x "$dir/node_modules/node/bin/node" ] ||
  [ ! -f "$dir/node_modules/oauth2-mock-server/dist/index.mjs" ]; then
  # The node package fetches its binary in an install script, which npm runs only for
  # packages the project allows.
  cat > "$dir/package.json" <<'JSON'
{
  "private": true,
  "dependencies": { "node": "22.23.3", "oauth2-mock-server": "9.4.0" },
  "allowScripts": { "node": true }
}
JSON
  (cd "$dir" && npm install --no-audit --no-fund)
fi
export OZM_OAUTH_MOCK_DIR="$dir"
exec "$program"
