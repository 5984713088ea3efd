#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, or with arguments those
# packages (the scripts that build for other systems name theirs so). Safe to run again:
# it asks apt only for what is missing.
#
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail

packages=("$@")
[ $# -gt 0 ] || packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libssl-dev
  libgtest-dev libcpp-httplib-dev libsqlite3-dev libqrencode-dev
  libhowardhinnant-date-dev libsimdjson-dev tzdata bubblewrap
  python3 nodejs curl jq chromium
  bash-completion zsh fish man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A node that the machine already has (outside Debian's packages) will do.
if [ $# -eq 0 ] && command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "== installing ${missing[*]}" >&2
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
