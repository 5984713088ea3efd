#!/usr/bin/env bash
# Cross-builds the program for Windows on x86-64: one static ozm.exe (and zorbu.exe, the
# same file under the agent client's name) that needs only the system's own DLLs.
#
# The libraries it links (RE2, nghttp2, zlib, libcurl with Schannel, OpenSSL's libcrypto) are
# built from Debian's source packages into a cache folder that later runs reuse:
#   OZM_WIN_CACHE  the cache (default ~/.cache/ozm-win)
#   OZM_WIN_BUILD  the program's build folder (default build-win in the repository)
# Installs what it needs from Debian first (as root, or through sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${OZM_WIN_CACHE:-$HOME/.cache/ozm-win}
out=${OZM_WIN_BUILD:-$root/build-win}
prefix=$cache/prefix
srcdir=$cache/src
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)

log() { printf '== %s\n' "$*" >&2; }

# --- Tools -------------------------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 cmake ninja-build make perl python3 python3-six unicode-data dpkg-dev
  nlohmann-json3-dev ccache
)
bash "$root/scripts/install-deps.sh" "${packages[@]}"

# --- Sources -----------------------------------------------------------------------
bash "$root/scripts/debian-sources.sh" "$srcdir" re2 nghttp2 zlib curl openssl

# --- Libraries ---------------------------------------------------------------------
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$cache/work"
toolchain=$root/cmake/mingw-w64.cmake
export OZM_WIN_PREFIX=$prefix
cross_cmake() {  # NAME SOURCE-DIR CMAKE-ARGS...
  local name=$1 src=$2
  shift 2
  rm -rf "$cache/work/$name"
  cmake -S "$src" -B "$cache/work/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$cache/work/$name.log" 2>&1 ||
    { tail -n 40 "$cache/work/$name.log"; return 1; }
  ninja -C "$cache/work/$name" -j "$jobs" install >>"$cache/work/$name.log" 2>&1 ||
    { tail -n 40 "$cache/work/$name.log"; return 1; }
}
built() { [ -f "$prefix/.built-$1" ]; }
mark() { touch "$prefix/.built-$1"; }

# Header-only libraries come from the build host's packages, linked into the prefix so
# that the host's /usr/include never reaches the cross compiler.
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
mkdir -p "$prefix/share/cmake"
ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"

if ! built re2; then
  log "building RE2"
  re2=$srcdir/re2
  # The source package leaves out the generated Unicode tables; make them from the
  # Unicode data that Debian ships.
  if [ ! -f "$re2/re2/unicode_groups.cc" ] || [ ! -f "$re2/re2/unicode_casefold.cc" ]; then
    (
      cd "$re2/re2"
      sed -i 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' unicode.py
      python3 make_unicode_casefold.py >unicode_casefold.cc.tmp
      python3 make_unicode_groups.py >unicode_groups.cc.tmp
      mv unicode_casefold.cc.tmp unicode_casefold.cc
      mv unicode_groups.cc.tmp unicode_groups.cc
      [ -f perl_groups.cc ] || { perl make_perl_groups.pl >perl_groups.cc.tmp && mv perl_groups.cc.tmp perl_groups.cc; }
    )
  fi
  cross_cmake re2 "$re2" -DRE2_BUILD_TESTING=OFF
  version=$(sed -n 's/^Version: //p' "$re2/debian/changelog" 2>/dev/null || true)
  cat >"$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${version:-0}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF
  mark re2
fi

if ! built nghttp2; then
  log "building nghttp2"
  # mingw's clock_gettime lives in winpthread, which the library does not link.
  cross_cmake nghttp2 "$srcdir/nghttp2" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
  mark nghttp2
fi

if ! built zlib; then
  log "building zlib"
  # For gzip answers, which every request asks for.
  # Debian's source leaves out the Windows makefiles; the library is its C files.
  rm -rf "$cache/work/zlib"
  mkdir -p "$cache/work/zlib"
  (
    cd "$cache/work/zlib"
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
      inflate inftrees trees uncompr zutil; do
      $host-gcc -O2 -c "$srcdir/zlib/$f.c" -o "$f.o"
    done
    $host-ar rcs libz.a ./*.o
  ) >"$cache/work/zlib.log" 2>&1 || { tail -n 40 "$cache/work/zlib.log"; exit 1; }
  cp "$cache/work/zlib/libz.a" "$prefix/lib/"
  cp "$srcdir/zlib/zlib.h" "$srcdir/zlib/zconf.h" "$prefix/include/"
  rm -rf "$cache/work/zlib"
  mark zlib
fi

# Marked apart from a libcurl built without zlib by an earlier version of this script.
if ! built curl-zlib; then
  log "building libcurl"
  # Schannel does ALPN (HTTP/2 over TLS) only when told that the headers have it; the
  # build host's CA paths mean nothing on Windows.
  cross_cmake curl "$srcdir/curl" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_WINDOWS_SSPI=ON -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
    -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DBUILD_CURL_EXE=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DCMAKE_C_FLAGS="-DHAS_ALPN -DNGHTTP2_STATICLIB"
  mark curl-zlib
fi

if ! built openssl; then
  log "building libcrypto"
  # Only libcrypto (digests, base64, random bytes); TLS is Schannel's.
  rm -rf "$cache/work/openssl"
  cp -a "$srcdir/openssl" "$cache/work/openssl"
  (
    cd "$cache/work/openssl" &&
      ./Configure mingw64 no-shared no-asm no-tests no-engine no-module no-legacy no-dso \
        --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib >../openssl.log 2>&1 &&
      make -j "$jobs" build_generated >>../openssl.log 2>&1 &&
      make -j "$jobs" libcrypto.a >>../openssl.log 2>&1 &&
      cp libcrypto.a "$prefix/lib/" &&
      rm -rf "$prefix/include/openssl" &&
      cp -r include/openssl "$prefix/include/openssl"
  ) || { tail -n 40 "$cache/work/openssl.log"; exit 1; }
  rm -rf "$cache/work/openssl"
  mark openssl
fi

# --- The program -------------------------------------------------------------------
log "building ozm.exe"
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DOZM_WERROR=ON -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
ninja -C "$out" -j "$jobs" ozm
log "built $out/ozm.exe and $out/zorbu.exe"
