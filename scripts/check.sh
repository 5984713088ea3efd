#!/usr/bin/env bash
# Installs what is missing, builds from scratch twice (release with warnings as errors,
# then AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite on
# both builds. This is what CI runs. The Windows program is built and tested apart
# (scripts/build-windows.sh, scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

rm -rf build build-asan
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOZM_WERROR=ON
ninja -C build
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOZM_WERROR=ON -DOZM_SANITIZE=ON
ninja -C build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

echo "All tests passed in both builds."
