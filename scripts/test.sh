#!/usr/bin/env bash
# Every test: set up, then build and run the whole suite through ctest twice, once in the debug
# configuration and once under AddressSanitizer + UndefinedBehaviorSanitizer; then the format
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
  ctest --preset "$preset" -j "$jobs"
done
scripts/reliability.sh

echo "== format"
scripts/check-format.sh
echo "== clang-tidy"
scripts/check-tidy.sh
scripts/test-windows.sh
