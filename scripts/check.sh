#!/usr/bin/env bash
# Installs what is missing, builds from scratch twice (release with warnings as errors,
# then AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite on
# both builds; between them, cross-builds the Windows program and runs its subset of the
# tests under Wine. This is what CI runs. OZM_CHECK_WINDOWS=0 leaves Windows out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

rm -rf build build-asan
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOZM_WERROR=ON
ninja -C build
(cd build && ctest --output-on-failure -j "$jobs")

if [ "${OZM_CHECK_WINDOWS:-1}" != 0 ]; then
  rm -rf build-win
  bash scripts/build-windows.sh
  bash scripts/test-windows.sh
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOZM_WERROR=ON -DOZM_SANITIZE=ON
ninja -C build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

echo "All tests passed."
