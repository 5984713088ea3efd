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
# Without BUILD_DIR, on Linux, the x86-64 and arm64 builds are made
# (scripts/build-linux.sh, in build-linux-amd64/ and build-linux-arm64/; this needs an
# x86-64 Debian 12 host) and published as ozm-linux-amd64 and ozm-linux-arm64;
# OZM_RELEASE_ARM64=0 leaves arm64 out. On another system a release build of its own is
# made in build-release/. With BUILD_DIR, the program already built there is published as
# it is (a folder holding ozm.exe is a Windows x86-64 build). A Linux program is refused
# if it needs more than the C library, or a C library newer than glibc 2.31
# (OZM_RELEASE_GLIBC=VERSION moves that line, for builds published to test with). With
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

linux_builds=0
if [ $# -eq 2 ]; then
  build=$2
elif [ "$(uname -s)" = Linux ]; then
  linux_builds=1
  [ "$(uname -m)" = x86_64 ] || die "the Linux builds are made on an x86-64 host"
  bash "$root/scripts/build-linux.sh" amd64 >&2
  build=$root/build-linux-amd64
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

# A Linux program must start on every current distribution: the C library's own are the
# only libraries it may need (libcurl is opened when a request is made), and no newer C
# library than glibc 2.31 (Debian 11, Ubuntu 20.04, RHEL 9).
glibc_baseline=${OZM_RELEASE_GLIBC:-2.31}
newest_version() { sort -t. -k1,1n -k2,2n -k3,3n | tail -n1; }
check_linux() {
  [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
  command -v readelf >/dev/null 2>&1 || die "readelf (binutils) is needed to check $1"
  extra=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    grep -Ev '^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux-[a-z0-9-]+\.so\.[0-9])$' || true)
  [ -z "$extra" ] || die "$1 needs libraries beyond the C library's: $(echo $extra)"
  newest=$(readelf -V "$1" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | newest_version)
  if [ -n "$newest" ] &&
    [ "$(printf '%s\n%s\n' "$newest" "$glibc_baseline" | newest_version)" != "$glibc_baseline" ]; then
    die "$1 needs glibc $newest, newer than $glibc_baseline"
  fi
}
[ "$os" != linux ] || check_linux "$program"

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
if [ "$linux_builds" = 1 ] && [ "${OZM_RELEASE_ARM64:-1}" != 0 ]; then
  bash "$root/scripts/build-linux.sh" arm64 >&2
  check_linux "$root/build-linux-arm64/ozm"
  publish "$root/build-linux-arm64/ozm" ozm-linux-arm64
fi
mv -f "$out/install.sh.tmp" "$out/install.sh"

if [ $# -eq 1 ] && [ "${OZM_RELEASE_WINDOWS:-}" = 1 ] && [ "$os" != windows ]; then
  win=$root/build-release-win
  OZM_WIN_BUILD=$win bash "$root/scripts/build-windows.sh" >&2
  publish "$win/ozm.exe" ozm-windows-amd64.exe
fi
