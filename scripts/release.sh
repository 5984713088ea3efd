#!/bin/sh
# Writes the download folder that `ozm upgrade` and install.sh read:
#   OUTDIR/ozm-OS-ARCH[.exe]  the build under its published name
#   OUTDIR/SHA256SUMS         its digest (lines of other systems' builds are kept)
#   OUTDIR/install.sh         the installer, pointed at this build's download base
# The checksum list is what tells a program that a newer build exists: `ozm upgrade`
# compares digests, not version numbers.
#
#   scripts/release.sh OUTDIR [BUILD_DIR]
#
# Without BUILD_DIR a release build is made in build-release/ (and refused if it needs
# more than the C library to start); with it, the program already built there is
# published as it is (a folder holding ozm.exe is a Windows x86-64 build). With
# OZM_RELEASE_WINDOWS=1 the Windows x86-64 build is made as well (scripts/build-windows.sh,
# in build-release-win/) and published beside it as ozm-windows-amd64.exe.
set -eu

die() {
  echo "release.sh: $*" >&2
  exit 1
}

case $# in
  1 | 2) ;;
  *) die "usage: scripts/release.sh OUTDIR [BUILD_DIR]" ;;
esac
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -eq 2 ]; then
  build=$2
else
  build=$root/build-release
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" --target ozm
fi

ext=
if [ $# -eq 2 ] && [ -f "$build/ozm.exe" ]; then
  uname_s=MINGW64 uname_m=x86_64
else
  uname_s=$(uname -s) uname_m=$(uname -m)
fi
case $uname_s in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  FreeBSD) os=freebsd ;;
  MINGW* | MSYS* | CYGWIN*) os=windows ext=.exe ;;
  *) die "unsupported system: $(uname -s)" ;;
esac
case $uname_m in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  i?86) arch=386 ;;
  *) die "unsupported processor: $(uname -m)" ;;
esac
name=ozm-$os-$arch$ext

program=$build/ozm$ext
[ -f "$program" ] || die "no program at $program"

# A build made here must start on any current x86-64 Linux: the C library's own are the
# only libraries it may need (libcurl is opened when a request is made).
if [ $# -eq 1 ] && [ "$os" = linux ] && command -v readelf >/dev/null 2>&1; then
  extra=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -Ev '^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux-[a-z0-9-]+\.so\.[0-9])$' || true)
  [ -z "$extra" ] || die "$program needs libraries beyond the C library's: $(echo $extra)"
fi

if command -v sha256sum >/dev/null 2>&1; then
  sha256() { sha256sum "$1" | awk '{ print $1 }'; }
elif command -v shasum >/dev/null 2>&1; then
  sha256() { shasum -a 256 "$1" | awk '{ print $1 }'; }
else
  sha256() { openssl dgst -sha256 -r "$1" | awk '{ print $1 }'; }
fi

# install.sh downloads from where the build itself looks for upgrades.
base=${OZM_DOWNLOAD_BASE:-}
if [ -z "$base" ] && [ -f "$build/CMakeCache.txt" ]; then
  base=$(sed -n 's/^OZM_DOWNLOAD_BASE:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
case $base in
  *\'*) die "the download base may not hold a quote: $base" ;;
esac

mkdir -p "$out"
# Puts PROGRAM in under NAME and its digest in the list; replaces only that build's
# line, so one folder can hold the builds of several systems.
sums=$out/SHA256SUMS
publish() {
  cp "$1" "$out/$2.tmp"
  chmod 0755 "$out/$2.tmp"
  digest=$(sha256 "$out/$2.tmp")
  : >"$sums.tmp"
  if [ -f "$sums" ]; then
    awk -v n="$2" '{ f = $2; sub(/^\*/, "", f) } NF != 2 || f != n' "$sums" >>"$sums.tmp"
  fi
  printf '%s  %s\n' "$digest" "$2" >>"$sums.tmp"
  # The build goes in before the list that vouches for it.
  mv -f "$out/$2.tmp" "$out/$2"
  mv -f "$sums.tmp" "$sums"
  echo "$out/$2 $digest"
}

if [ -n "$base" ]; then
  BASE=$base awk '
    /^default_base=/ { print "default_base='\''" ENVIRON["BASE"] "'\''"; next }
    { print }' "$root/scripts/install.sh" >"$out/install.sh.tmp"
else
  cp "$root/scripts/install.sh" "$out/install.sh.tmp"
fi
chmod 0755 "$out/install.sh.tmp"

publish "$program" "$name"
mv -f "$out/install.sh.tmp" "$out/install.sh"

if [ $# -eq 1 ] && [ "${OZM_RELEASE_WINDOWS:-}" = 1 ] && [ "$os" != windows ]; then
  win=$root/build-release-win
  OZM_WIN_BUILD=$win bash "$root/scripts/build-windows.sh" >&2
  publish "$win/ozm.exe" ozm-windows-amd64.exe
fi
