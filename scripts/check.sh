#!/usr/bin/env bash
# Installs what is missing, builds from scratch (release with warnings as errors, then
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite on both
# builds; between them, builds the published Linux program and runs it on Debian 11, and
# cross-builds the Windows program and runs its subset of the tests under Wine; last,
# builds ozmd's tests with ThreadSanitizer and runs them, since ozmd is where the threads
# are. The sanitizer builds are optimised a little (-O1): much quicker
# tests for a little more build time. This is what CI runs. OZM_CHECK_WINDOWS=0 leaves
# Windows out, OZM_CHECK_BASELINE=0 the Debian 11 run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

rm -rf build build-asan build-tsan
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOZM_WERROR=ON
ninja -C build
(cd build && ctest --output-on-failure -j "$jobs")

# The published Linux program (glibc 2.31 baseline, scripts/build-linux.sh) on Debian 11,
# the oldest system it is for; Debian 12 and 13 and the arm64 build are the release
# check's (scripts/test-release.sh).
if [ "${OZM_CHECK_BASELINE:-1}" != 0 ]; then
  rm -rf build-linux-amd64
  OZM_RELEASE_SUITES=bullseye OZM_RELEASE_ARM64=0 bash scripts/test-release.sh
fi

if [ "${OZM_CHECK_WINDOWS:-1}" != 0 ]; then
  rm -rf build-win
  bash scripts/build-windows.sh
  bash scripts/test-windows.sh
fi

sanitized=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DOZM_WERROR=ON)
cmake -S . -B build-asan "${sanitized[@]}" -DOZM_SANITIZE=ON
ninja -C build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

cmake -S . -B build-tsan "${sanitized[@]}" -DOZM_SANITIZE_THREAD=ON
ninja -C build-tsan ozmd_tests
# Only ozmd's tests are built here; ctest lists the others as not built. The browser and
# the OAuth end-to-end runs need programs that are not (zorbu, the OAuth driver); their
# ozmd code runs under ThreadSanitizer in ozmd_tests' own cases.
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -E '_NOT_BUILT$|^WebPage[.]Browser$|^McpOAuth[.]')

echo "All tests passed."
