#!/usr/bin/env bash
# Every test: set up, then build and run the whole suite through ctest twice, once in the debug
# configuration and once under AddressSanitizer + UndefinedBehaviorSanitizer (the debug run leaves
# the reliability suite to scripts/reliability.sh, which runs it once with its figures); the
# release build users run, with the regression executable and the benchmarks; then the format
# check, clang-tidy, and the Windows side: cross-built and its tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
jobs=$(nproc)

for preset in dev asan; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  if [[ $preset == dev ]]; then
    ctest --preset "$preset" -j "$jobs" -LE reliability
  else
    ctest --preset "$preset" -j "$jobs"
  fi
done
scripts/reliability.sh

echo "== release: build, and the regression executable against the release vell"
cmake --preset release >/dev/null
cmake --build --preset release
build/release/tests/sync_noop

echo "== format"
scripts/check-format.sh
echo "== clang-tidy"
scripts/check-tidy.sh
scripts/test-windows.sh
