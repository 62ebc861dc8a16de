#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the regular
# build, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under Wine
# (scripts/test-windows.sh). Exit code non-zero on any failure, also when a
# pass finds no tests to run. Every build is configured with the tests and
# tools on, whatever its folder was configured with before.
#
#   VTKM_SKIP_SANITIZE=1 ./scripts/test.sh   skips the sanitizer pass
#   VTKM_SKIP_WINDOWS=1 ./scripts/test.sh    skips the Windows pass
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

# clang-tidy for the lint test only: the demonstration does without it.
vtkm_install_missing clang-tidy

jobs=$(nproc)
echo "== Build (RelWithDebInfo)"
vtkm_build_all build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== Tests"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

if [ "${VTKM_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== Build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  vtkm_build_all build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVTKM_SANITIZE=ON -DVTKM_BUILD_BENCH=OFF
  echo "== Tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"
fi

if [ "${VTKM_SKIP_WINDOWS:-0}" != 1 ]; then
  scripts/test-windows.sh
fi
