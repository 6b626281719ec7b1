#!/usr/bin/env bash
# Reliability under faults and bad input, with figures: the fast part by default (what CI runs),
# the long part with --long or VELL_LONG=1 (minutes of fuzzing, thousands of kills).
# Usage: scripts/reliability.sh [--long] [--seed S]   (S: the soak's seed, to repeat a run)
set -euo pipefail
cd "$(dirname "$0")/.."

long=0
soak_seed=
while (($#)); do
  case "$1" in
    --long) long=1 ;;
    --seed)
      soak_seed=${2:?"--seed needs a value"}
      shift
      ;;
    *)
      echo "usage: scripts/reliability.sh [--long] [--seed S]" >&2
      exit 2
      ;;
  esac
  shift
done
if [[ "${VELL_LONG:-0}" == "1" ]]; then long=1; fi
# The tests read VELL_LONG to scale their loops.
export VELL_LONG=$long
scripts/setup.sh --tests

# The configuration the tests run in: dev unless VELL_PRESET names another. scripts/test.sh runs
# them in its sanitizer build (asan), the one debug build it makes, with the sanitizer options
# its ctest runs have.
preset=${VELL_PRESET:-dev}
build=build/$preset
if [[ $preset == asan ]]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi

# == reliability tests: crash consistency, concurrency, git faults, real remotes ==
echo "== reliability: tests (long=$long, $preset)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target test_reliability
"$build/tests/test_reliability" | tee "$build/reliability-tests.log"

# == git faults and real remotes: the figures ==
# Each operation under each injected git fault (and each sync against a served remote), the time
# it took against the sum of the limits of the git calls it makes; then how each transport's
# "no such repository" ends up in the sync record.
echo "== reliability: git faults and real remotes (operation | fault | taken | limit)"
sed -n 's/^figure: //p' "$build/reliability-tests.log" |
  awk -F' [|] ' '{ printf "%-62s %-30s %-14s %s\n", $1, $2, $3, $4 }'
echo "== reliability: a missing repository, by transport (transport | state | reason)"
sed -n 's/^classification: //p' "$build/reliability-tests.log"

# == crash consistency and concurrency: the figures ==
# How many kills landed mid-save and what the files held afterwards; how many processes ran at
# once in one home, what they did, and what was lost, torn or hung (nothing).
echo "== reliability: SIGKILL mid-save, and many processes in one home"
sed -n 's/^\(kills\|concurrency\): //p' "$build/reliability-tests.log"

# == the agent's work through sync cycles: the figures ==
# Writes made while cycles ran and commits made around them, cycles killed at each step: what
# was written, how many cycles, and how much of it was lost (nothing).
echo "== reliability: the agent's work through cycles, writes and kills"
sed -n 's/^agent-work: //p' "$build/reliability-tests.log"

# == the soak: many homes, agents and vells at once, then an oracle ==
# Three homes reach one remote by path, git daemon and smart HTTP (and fresh homes join), while
# vells commit, sync, are killed, and the remote goes away and comes back; after a quiet phase
# every written and committed token, every branch, every store and every record is checked. A
# fresh seed each run (printed first); --seed S repeats a run's operations.
soak_seconds=$((long ? 600 : 60))
echo "== reliability: the soak (${soak_seconds} s of operations)"
cmake --build --preset "$preset" --target vell_soak
soak_args=(--seconds "$soak_seconds")
if [[ -n "$soak_seed" ]]; then soak_args+=(--seed "$soak_seed"); fi
if ! "$build/tests/vell_soak" "${soak_args[@]}" >"$build/soak.log"; then
  cat "$build/soak.log"
  echo "reliability: the soak found violations (the log above, $build/soak.log)" >&2
  exit 1
fi
sed -n 's/^soak: //p' "$build/soak.log"

# == fuzzing: the settings reader and the legacy record reader ==
# Each target runs for a bounded time on a copy of its seed corpus; new inputs and any crash
# artifact stay under build/fuzz, the checked-in corpus is only read.
fuzz_seconds=${VELL_FUZZ_SECONDS:-$((long ? 600 : 30))}
echo "== reliability: fuzzing (${fuzz_seconds} s per target)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in settings legacy_history; do
  work=build/fuzz/work/$target
  artifacts=build/fuzz/artifacts/$target
  mkdir -p "$work" "$artifacts"
  log=build/fuzz/$target.log
  # Inputs up to 4 KiB: long enough for every seed's point (a truncated deep seed is still far
  # too deep), short enough for thousands of runs a second. Any input taking 10 s is a hang.
  if ! build/fuzz/fuzz/fuzz_$target "$work" "fuzz/corpus/$target" -max_total_time="$fuzz_seconds" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "reliability: fuzz_$target failed; the input is in $artifacts" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  echo "fuzz_$target: ${runs:-?} inputs in ${secs:-?} s, no crash, no hang"
done
