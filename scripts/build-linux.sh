#!/usr/bin/env bash
# Builds the Linux program that is published: one file that needs only the C library,
# glibc 2.31 or newer (Debian 11, Ubuntu 20.04, RHEL 9 and later), for x86-64 or arm64.
#
#   scripts/build-linux.sh amd64|arm64
#
# The C library, RE2 and libcrypto come from a Debian 11 root (scripts/debian-root.sh),
# the compiler and the C++ runtime from this host's GCC 12 (cmake/linux-baseline.cmake);
# header-only libraries and libcurl's header (libcurl is opened at run time) from this
# host's packages. The arm64 build is cross-compiled and gets its unit tests too, run
# under qemu-user with ctest in its build folder.
#   OZM_LINUX_BUILD  the build folder (default build-linux-ARCH in the repository)
#   OZM_LINUX_CACHE  source packages fetched for it (default ~/.cache/ozm-linux)
# Installs what it needs from Debian first (as root, or through sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
case $arch in
  amd64) triple=x86_64-linux-gnu cc=gcc-12 ;;
  arm64) triple=aarch64-linux-gnu cc=aarch64-linux-gnu-gcc-12 ;;
  *) echo "usage: scripts/build-linux.sh amd64|arm64" >&2; exit 2 ;;
esac
out=${OZM_LINUX_BUILD:-$root/build-linux-$arch}
cache=${OZM_LINUX_CACHE:-$HOME/.cache/ozm-linux}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
log() { printf '== %s\n' "$*" >&2; }

# --- Tools -------------------------------------------------------------------------
packages=(g++-12 cmake ninja-build pkg-config debootstrap bubblewrap nlohmann-json3-dev
  libcurl4-openssl-dev)
if [ "$arch" = arm64 ]; then packages+=(g++-12-aarch64-linux-gnu qemu-user dpkg-dev); fi
bash "$root/scripts/install-deps.sh" "${packages[@]}"

# --- The Debian 11 root --------------------------------------------------------------
# Both architectures' libraries in one root; GCC 10's libgcc-dev for its unwinder.
libs=(libc6-dev libgcc-10-dev libre2-dev libssl-dev libcurl4-openssl-dev)
pkgs=("${libs[@]}")
for p in "${libs[@]}" libgtest-dev libgmock-dev; do pkgs+=("$p:arm64"); done
sysroot=$(bash "$root/scripts/debian-root.sh" debian11-build bullseye "${pkgs[@]}")

# Header-only libraries and libcurl's newer header, under the root's /usr/local (which
# the toolchain searches before the root's /usr): copied afresh, so that they follow this
# host's packages.
local_dir=$sysroot/usr/local
$SUDO rm -rf "$local_dir/include" "$local_dir/share/cmake" "$local_dir/lib/pkgconfig"
$SUDO mkdir -p "$local_dir/include" "$local_dir/share/cmake" "$local_dir/lib/pkgconfig"
$SUDO cp -r /usr/include/nlohmann "$local_dir/include/"
$SUDO cp -r /usr/share/cmake/nlohmann_json "$local_dir/share/cmake/"
$SUDO cp -r "/usr/include/x86_64-linux-gnu/curl" "$local_dir/include/"
if [ "$arch" = arm64 ]; then
  # The tests' servers and clients: the library as its authors ship it, one header (this
  # host's package splits it into a header and a shared library of this host's).
  bash "$root/scripts/debian-sources.sh" "$cache/src" cpp-httplib
  $SUDO cp "$cache/src/cpp-httplib/httplib.h" "$local_dir/include/"
  version=$(sed -n '1s/.*(\([0-9.]*\).*/\1/p' "$cache/src/cpp-httplib/debian/changelog")
  $SUDO tee "$local_dir/lib/pkgconfig/cpp-httplib.pc" >/dev/null <<EOF
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $version
Requires: openssl >= 1.1.1
Cflags: -DCPPHTTPLIB_OPENSSL_SUPPORT
EOF
fi

# --- What the toolchain links in -------------------------------------------------------
compat=$out/toolchain
mkdir -p "$compat"
ln -sfn "$sysroot/usr/lib/gcc/$triple/10/libgcc_eh.a" "$compat/libgcc_eh.a"
if [ "$arch" = arm64 ]; then
  gcc_dir=/usr/lib/gcc-cross/$triple/12
else
  gcc_dir=/usr/lib/gcc/$triple/12
fi
"$cc" -O2 -Wall -Wextra -Werror -nostdinc -isystem "$gcc_dir/include" \
  -isystem "$sysroot/usr/include/$triple" -isystem "$sysroot/usr/include" \
  -c "$root/cmake/linux-baseline-compat.c" -o "$compat/compat.o"

# --- The program -------------------------------------------------------------------
tests=OFF
if [ "$arch" = arm64 ]; then tests=ON; fi
log "building ozm for linux/$arch in $out"
export OZM_LINUX_ROOT=$sysroot OZM_LINUX_ARCH=$arch OZM_LINUX_COMPAT=$compat
# Configured afresh, so that a change of the toolchain file reaches the cached flags.
rm -f "$out/CMakeCache.txt"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/linux-baseline.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DOZM_WERROR=ON -DBUILD_TESTING=$tests >"$out/configure.log" 2>&1 ||
  { tail -n 40 "$out/configure.log"; exit 1; }
targets=(ozm)
if [ "$tests" = ON ]; then targets+=(unit_tests); fi
ninja -C "$out" "${targets[@]}"
echo "$out/ozm"
