#!/usr/bin/env bash
# Every test: set up; one debug build under AddressSanitizer + UndefinedBehaviorSanitizer, the
# format check, and the whole suite through ctest in that build (the reliability suite runs
# once, with its figures, through scripts/reliability.sh, which also fuzzes); the Windows side,
# cross-built and its tests run under Wine; the release build users run, with the regression
# executable against it and the benchmarks built; and clang-tidy.
#
# The tests run in the foreground, the Windows tests beside the reliability suite. What has no
# time bound in it, the builds the later tests need and clang-tidy, runs meanwhile in the
# background at the lowest priority: it takes the cores the tests leave idle (waiting on git,
# servers, Wine) without taking them from a test that has a limit to keep. Its output goes to
# build/test-logs, and to the terminal when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the builds need; what only the tests need (Wine, mingw-w64, clang 19, OpenSSH: most of
# what a fresh machine lacks) is installed in the background while the sanitizer build runs,
# except where sudo may have to ask for a password, which needs the terminal.
scripts/setup.sh
if (($(id -u) != 0)); then scripts/setup.sh --tests; fi
jobs=$(nproc)
# ccache, where installed, spares a later run what did not change; a fresh machine has none and
# needs none. CMake reads the launcher when it first configures a build directory.
if [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # A clone elsewhere on the machine finds what another one compiled.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
start=$SECONDS
start_epoch=$(date +%s)
export start_epoch

phase() { echo "== $1 (at $((SECONDS - start)) s)"; }

# Each background job is a process group of its own, so that it can be stopped whole (ninja and
# its compilers, clang-tidy and its workers) when the run ends early.
declare -A job_pid
# At the lowest priority unless `nice_level` says otherwise.
background() {
  local name=$1
  shift
  setsid -w nice -n "${nice_level:-19}" bash -c '
    name=$1 logs=$2 level=$3; shift 3
    # Where the kernel schedules each session as a group of its own (autogroup), a nice value
    # weighs only inside the group, and the group would share the cores evenly with the tests:
    # the group takes the value too.
    if [[ -w /proc/self/autogroup ]]; then echo "$level" >/proc/self/autogroup 2>/dev/null || true; fi
    began=$SECONDS
    "$@" >"$logs/$name.log" 2>&1
    status=$?
    echo "$name: exit $status after $((SECONDS - began)) s" >"$logs/$name.done"
    exit $status' _ "$name" "$logs" "${nice_level:-19}" "$@" </dev/null &
  job_pid[$name]=$!
}
stop_background() {
  local pid
  for pid in "${job_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_background EXIT
# Waits for a background job; prints its log's end and stops the run when it failed.
await() {
  local name=$1
  if wait "${job_pid[$name]}"; then
    cat "$logs/$name.done"
  else
    tail -n 200 "$logs/$name.log"
    echo "test: $name failed (whole log: $logs/$name.log)" >&2
    exit 1
  fi
  unset "job_pid[$name]"
}

# One chain, in the order the foreground needs its parts, one at a time (each build already uses
# every core): the fuzz targets, the Windows build, the release build, then clang-tidy. After each
# build the chain leaves a mark that the foreground waits for, holding the second it was done at.
chain() {
  set -e
  logs=$1
  mark() { echo $(($(date +%s) - start_epoch)) >"$logs/$1.built"; }
  # clang 19 and mingw-w64 come with the tests' packages.
  while [[ ! -e "$logs/install.done" ]]; do sleep 2; done
  grep -q ': exit 0 ' "$logs/install.done"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  mark fuzz
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  mark windows
  cmake --preset release >/dev/null
  cmake --build --preset release --target vell sync_noop benchmarks
  mark release
  scripts/check-tidy.sh
}
export -f chain
# Waits for the chain's mark after a build; stops the run when the chain failed before it.
await_built() {
  while [[ ! -e "$logs/$1.built" ]]; do
    if [[ -e "$logs/chain.done" ]]; then
      await chain
      echo "test: the chain ended without building $1" >&2
      exit 1
    fi
    sleep 2
  done
}

# apt downloads and unpacks at the usual priority: at the lowest, beside the sanitizer build, it
# would take as long as that build and then hold up the tests.
nice_level=0 background install scripts/setup.sh --tests
# From the start: while the sanitizer build keeps every core busy the chain gets next to nothing,
# and it takes what that build leaves idle (configuring, linking one executable at a time).
background chain bash -c 'chain "$0"' "$logs"

phase "asan: build"
cmake --preset asan >/dev/null
cmake --build --preset asan

phase "the tests' packages"
await install

phase "format"
scripts/check-format.sh

phase "asan: test"
ctest --preset asan -j "$jobs" -LE reliability

# The two longest parts side by side. The Windows tests wait much of their time on Wine's server,
# the reliability suite on the time limits it lets run out, on its servers and on one fuzzer at a
# time: one after the other they left a core idle for a third of the run. The Windows tests'
# output follows once both are done.
phase "windows: test under Wine, beside the reliability suite"
await_built windows
nice_level=0 background wine scripts/test-windows.sh

phase "reliability (asan), fuzzing"
await_built fuzz
VELL_PRESET=asan scripts/reliability.sh

phase "windows: test under Wine, the outcome"
await wine
cat "$logs/wine.log"

phase "release: the regression executable against the release vell"
await_built release
build/release/tests/sync_noop

phase "clang-tidy"
await chain
echo "test: background builds done at fuzz $(<"$logs/fuzz.built") s," \
  "windows $(<"$logs/windows.built") s, release $(<"$logs/release.built") s"
echo "test: everything passed in $((SECONDS - start)) s"
