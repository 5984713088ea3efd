#!/usr/bin/env bash
# Fetches the source packages of this host's Debian release that DIR does not hold yet,
# each into DIR/NAME, through a deb-src entry of our own that is removed again whatever
# happens. Used by the builds that compile libraries for another system
# (scripts/build-windows.sh, scripts/build-linux.sh).
#
#   scripts/debian-sources.sh DIR NAME...
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: scripts/debian-sources.sh DIR NAME..." >&2; exit 2; }
srcdir=$1
shift
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
log() { printf '== %s\n' "$*" >&2; }

need=()
for s in "$@"; do [ -d "$srcdir/$s" ] || need+=("$s"); done
[ ${#need[@]} -gt 0 ] || exit 0
bash "$(dirname "$0")/install-deps.sh" dpkg-dev

srclist=/etc/apt/sources.list.d/ozm-src.sources
cleanup_src() {
  $SUDO rm -f "$srclist" "${srclist%.sources}.list"
  $SUDO apt-get update -qq || true
}
trap cleanup_src EXIT
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$srclist" >/dev/null
else
  grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
    $SUDO tee "${srclist%.sources}.list" >/dev/null
fi
$SUDO apt-get update -qq
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mkdir -p "$srcdir"
for s in "${need[@]}"; do
  log "fetching the source of $s"
  tmp=$(mktemp -d "$srcdir/.fetch.XXXXXX")
  # The newest source first; a security archive may list one it does not hold, and
  # then the release's own will do.
  (cd "$tmp" && { apt-get source -qq "$s" >"$tmp.log" 2>&1 ||
    { rm -rf ./*; apt-get source -qq "$s/$codename" >>"$tmp.log" 2>&1; }; }) ||
    { tail -n 5 "$tmp.log"; exit 1; }
  rm -f "$tmp.log"
  dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  mv "$dir" "$srcdir/$s"
  rm -rf "$tmp"
done
