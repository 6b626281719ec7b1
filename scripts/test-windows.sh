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
# The server needs the prefix directory; wineboot fills it in.
mkdir -p "$WINEPREFIX"
# A server left running in this prefix (started by hand, or by a run that was cut off) would make
# the start fail; it is stopped first.
stop_wine
wineserver -p </dev/null >/dev/null 2>&1
# A fresh prefix would offer to install Wine's .NET and HTML engines, which no test needs.
WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot --init </dev/null >/dev/null 2>&1
# Temporary directories outside the build tree, which lies inside this repository: a directory
# a test takes to be outside any repository must be so, as on a Windows machine.
temp="${TMPDIR:-/tmp}/vell-windows-tests"
mkdir -p "$temp"
for name in TEMP TMP; do
  wine reg add 'HKCU\Environment' /v "$name" /d "Z:${temp//\//\\}" /f </dev/null >/dev/null 2>&1
done

# Under Wine a test can fail for Wine's sake alone: git through the relay costs several times
# what it does natively, so on a busy machine a call overruns its 500 ms limit, and now and then
# Wine cannot create a process at all ("Internal error"). A test that failed is therefore run
# once more (ctest's own repeat); failing again fails the run.
run_tests() {
  ctest --preset windows --repeat until-pass:2 "$@"
}

if (($#)); then
  run_tests -j "$(nproc)" "$@"
  exit
fi
# The tests of many vell processes at once in one home run on their own: under Wine a process
# start costs several times what it does on Linux, and such a crowd beside other tests pushes
# git calls past their limits.
crowd='^Concurrency\.'
run_tests -j "$(nproc)" -E "$crowd"
run_tests -R "$crowd"
