#!/usr/bin/env bash
# The OAuth sign-in of an MCP connector end to end (ozmd/conformance/oauth_mock_e2e.cc,
# build/ozmd-build/mcp_oauth_e2e or the program given; build first): npm's
# oauth2-mock-server guards a small Node MCP server (scripts/oauth-mock/), and the real
# ozmd and zorbu sign in to it. ctest runs it as McpOAuth.MockServer. The package, and
# the Node it needs (22 or later), come from npm (scripts/npm-tools.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

program="${1:-$PWD/build/ozmd-build/mcp_oauth_e2e}"
[ -x "$program" ] || { echo "build first: ninja -C build mcp_oauth_e2e" >&2; exit 2; }
# shellcheck source=scripts/npm-tools.sh
. scripts/npm-tools.sh
export OZM_OAUTH_MOCK_DIR="$tools"
exec "$program"
