#!/usr/bin/env bash
# The Windows side: cross-build everything with mingw-w64 (preset windows), then run the Windows
# test executables under Wine through ctest. Extra arguments go to ctest (e.g. -R Store).
#
# Wine is prepared here rather than by the first test: the server is started with its output
# detached and the prefix booted once, so that no background process of Wine holds this
# script's output open and no test pays Wine's cold start; the server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

echo "== windows: build"
cmake --preset windows >/dev/null
cmake --build --preset windows

echo "== windows: test under Wine"
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
wineserver -p </dev/null >/dev/null 2>&1
# A fresh prefix would offer to install Wine's .NET and HTML engines, which no test needs.
WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot --init </dev/null >/dev/null 2>&1
ctest --preset windows -j "$(nproc)" "$@"
