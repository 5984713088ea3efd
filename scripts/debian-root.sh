#!/usr/bin/env bash
# Makes a minimal Debian root with debootstrap, or reuses the one made before, and prints
# its path. Used to build against an older C library (scripts/build-linux.sh) and to run
# the published program on the systems it is for (scripts/test-release.sh).
#
#   scripts/debian-root.sh NAME SUITE [PACKAGE...]
#
# A PACKAGE named with an architecture (libc6-dev:arm64) makes that architecture a foreign
# one of the root. Roots live in OZM_ROOTS (default ~/.cache/ozm-roots) and are made again
# when the package list changes. Needs root (or sudo) for debootstrap and the packages'
# own scripts; runs apt inside the root through bubblewrap.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: scripts/debian-root.sh NAME SUITE [PACKAGE...]" >&2; exit 2; }
name=$1 suite=$2
shift 2
cache=${OZM_ROOTS:-$HOME/.cache/ozm-roots}
dir=$cache/$name
want="$suite $*"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
log() { printf '== %s\n' "$*" >&2; }

if [ -f "$dir/.ozm-root" ] && [ "$(cat "$dir/.ozm-root")" = "$want" ]; then
  echo "$dir"
  exit 0
fi

bash "$(dirname "$0")/install-deps.sh" debootstrap bubblewrap

native=() foreign=() arches=()
for p in "$@"; do
  case $p in
    *:*)
      foreign+=("$p")
      a=${p#*:}
      [[ " ${arches[*]} " == *" $a "* ]] || arches+=("$a")
      ;;
    *) native+=("$p") ;;
  esac
done

mkdir -p "$cache"
tmp=$(mktemp -d "$cache/.$name.XXXXXX")
trap '$SUDO rm -rf "$tmp"' EXIT
log "making a Debian $suite root in $dir"
include=()
if [ ${#native[@]} -gt 0 ]; then include=("--include=$(IFS=,; echo "${native[*]}")"); fi
$SUDO debootstrap --variant=minbase "${include[@]}" "$suite" "$tmp" http://deb.debian.org/debian \
  >"$tmp.log" 2>&1 || { tail -n 20 "$tmp.log" >&2; rm -f "$tmp.log"; exit 1; }
rm -f "$tmp.log"
# The release's own archive only: this mirror's security archive lists packages it does
# not hold, and a foreign architecture's libraries must match the native ones' versions.
echo "deb http://deb.debian.org/debian $suite main" | $SUDO tee "$tmp/etc/apt/sources.list" >/dev/null

inroot() {
  $SUDO bwrap --bind "$tmp" / --dev /dev --proc /proc --ro-bind /etc/resolv.conf /etc/resolv.conf \
    --setenv DEBIAN_FRONTEND noninteractive "$@"
}
if [ ${#foreign[@]} -gt 0 ]; then
  for a in "${arches[@]}"; do inroot dpkg --add-architecture "$a"; done
  log "adding ${foreign[*]}"
  inroot sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' \
    sh "${foreign[@]}" >"$tmp.log" 2>&1 || { tail -n 20 "$tmp.log" >&2; rm -f "$tmp.log"; exit 1; }
  rm -f "$tmp.log"
fi
inroot apt-get clean

# Links that name an absolute path would point into the build host when the root is
# used as a sysroot: make them relative.
find "$tmp/usr/lib" "$tmp/usr/lib64" -type l -lname '/*' 2>/dev/null | while read -r l; do
  t=$(readlink "$l")
  $SUDO ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$tmp$t")" "$l"
done

echo "$want" | $SUDO tee "$tmp/.ozm-root" >/dev/null
$SUDO rm -rf "$dir"
$SUDO mv "$tmp" "$dir"
trap - EXIT
echo "$dir"
