#!/bin/sh
# Installs ozm and zorbu for this machine from the download folder, refusing a build
# whose SHA-256 differs from the one in SHA256SUMS.
#
#   sh install.sh
#
# OZM_CLI_BASE     download folder (default below, set by the release script)
# OZM_INSTALL_DIR  where the programs go (default ~/.local/bin)
# SSL_CERT_FILE, SSL_CERT_DIR  certificates to trust instead of the system's
set -eu

default_base='https://get.ozm.example'

die() {
  echo "install.sh: $*" >&2
  exit 1
}

base=${OZM_CLI_BASE:-$default_base}
while :; do
  case $base in
    */) base=${base%/} ;;
    *) break ;;
  esac
done
dest=${OZM_INSTALL_DIR:-${HOME:?}/.local/bin}

# Without TLS anyone on the way could swap the build and its checksum together; only
# this machine itself is trusted over plain HTTP.
case $base in
  https://*) proto='=https' ;;
  http://127.* | http://localhost | http://localhost[:/]* | "http://[::1]"*) proto='=http,https' ;;
  *) die "refusing to download over plain HTTP from $base" ;;
esac

ext=
case $(uname -s) in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  FreeBSD) os=freebsd ;;
  MINGW* | MSYS* | CYGWIN*) os=windows ext=.exe ;;
  *) die "unsupported system: $(uname -s)" ;;
esac
case $(uname -m) in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  i?86) arch=386 ;;
  *) die "unsupported processor: $(uname -m)" ;;
esac
name=ozm-$os-$arch$ext

# Certificates to trust instead of the system's, as the program itself takes them.
cafile=${SSL_CERT_FILE:-}
cadir=${SSL_CERT_DIR:-}
download() {
  dl_url=$1 dl_to=$2
  shift 2
  if command -v curl >/dev/null 2>&1; then
    set -- curl -fsSL --proto "$proto" -o "$dl_to"
    [ -z "$cafile" ] || set -- "$@" --cacert "$cafile"
    [ -z "$cadir" ] || set -- "$@" --capath "$cadir"
  else
    set -- wget -q -O "$dl_to"
    [ -z "$cafile" ] || set -- "$@" --ca-certificate="$cafile"
    [ -z "$cadir" ] || set -- "$@" --ca-directory="$cadir"
  fi
  "$@" "$dl_url"
}

if command -v sha256sum >/dev/null 2>&1; then
  sha256() { sha256sum "$1" | awk '{ print $1 }'; }
elif command -v shasum >/dev/null 2>&1; then
  sha256() { shasum -a 256 "$1" | awk '{ print $1 }'; }
elif command -v openssl >/dev/null 2>&1; then
  sha256() { openssl dgst -sha256 -r "$1" | awk '{ print $1 }'; }
else
  die "sha256sum, shasum or openssl is needed"
fi
command -v curl >/dev/null 2>&1 || command -v wget >/dev/null 2>&1 || die "curl or wget is needed"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

download "$base/SHA256SUMS" "$tmp/SHA256SUMS" || die "cannot download $base/SHA256SUMS"
# The same reading as `ozm upgrade`: two fields, optional "*", the last line wins.
want=$(awk -v n="$name" '
  { sub(/\r$/, "") }
  NF == 2 { f = $2; sub(/^\*/, "", f); if (f == n) d = tolower($1) }
  END { print d }' "$tmp/SHA256SUMS")
[ -n "$want" ] || die "no build for $os/$arch in $base"

echo "Downloading $base/$name..." >&2
download "$base/$name" "$tmp/ozm" || die "cannot download $base/$name"
got=$(sha256 "$tmp/ozm")
[ "$got" = "$want" ] || die "checksum mismatch: got $got, want $want; nothing was installed"

mkdir -p "$dest"
chmod 0755 "$tmp/ozm"
# Copied next to the target first so that the final move is a rename in one folder.
cp "$tmp/ozm" "$dest/.ozm-install.$$"
mv -f "$dest/.ozm-install.$$" "$dest/ozm$ext"
if [ "$os" = windows ]; then
  cp "$dest/ozm$ext" "$dest/.ozm-install.$$"
  mv -f "$dest/.ozm-install.$$" "$dest/zorbu$ext"
else
  # A link rather than a copy, so that `ozm upgrade` upgrades zorbu as well.
  ln -sf "ozm" "$dest/zorbu"
fi

echo "Installed ozm and zorbu in $dest"
case :${PATH:-}: in
  *:"$dest":*) ;;
  *) echo "Add $dest to your PATH to run them." >&2 ;;
esac
