# Shared by the scripts that run outside software from npm in the tests (sourced, not
# run): the MCP conformance suite, puppeteer-core for the browser tests, and
# oauth2-mock-server, with the Node 22 they need, installed once into one cache folder,
# OZM_NPM_TOOLS (default ~/.cache/ozm-npm-tools). Sets $tools (that folder) and $node.
tools="${OZM_NPM_TOOLS:-$HOME/.cache/ozm-npm-tools}"
node="$tools/node_modules/node/bin/node"
# The pins: what the tests were checked against. Changing one installs them again.
npm_tools_package='{
  "private": true,
  "dependencies": {
    "node": "22.23.3",
    "@modelcontextprotocol/conformance": "0.1.16",
    "puppeteer-core": "26.2.0",
    "oauth2-mock-server": "9.4.0"
  },
  "allowScripts": { "node": true }
}'
mkdir -p "$tools"
# One install at a time: the tests that need these run side by side, and two npm installs
# into one folder break each other's.
(
  flock 9
  if [ ! -x "$node" ] || [ "$(cat "$tools/package.json" 2>/dev/null)" != "$npm_tools_package" ]; then
    # The node package fetches its binary in an install script, which npm runs only for
    # packages the project allows.
    printf '%s\n' "$npm_tools_package" >"$tools/package.json"
    (cd "$tools" && npm install --no-audit --no-fund --loglevel=error >&2)
  fi
) 9>"$tools/.install.lock"
