#!/usr/bin/env bash
# The performance report: builds the release configuration, runs every benchmark with its
# same-run baseline (repetitions interleaved at random, medians compared), then the peak memory
# of vell and sync_noop and the wall time of a whole sync_noop run.
# Usage: bench/run.sh [repetitions] [part]
#   repetitions: 20 unless given; part: one of run_git, store, large, migration, sync_cycle,
#   memory to run only that one (every part unless given).
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-20}
only=${2:-}
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target run_git_bench store_bench migration_bench \
  sync_cycle_bench vell sync_noop >/dev/null
bin=build/release
out=$bin/bench-results
mkdir -p "$out"
# Outside any repository, as a hook would usually run; the stamp's queries then fail fast.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run RESULT-NAME BENCHMARK [options]: the medians are kept in $out/RESULT-NAME.txt.
run() {
  local result=$1 name=$2
  shift 2
  (cd "$work" && "$OLDPWD/$bin/bench/$name" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    "$@" 2>/dev/null) | tee "$out/$result.txt" | grep -E '_median|^Benchmark'
}

# Median time of a benchmark row, in the unit the row prints.
median() { awk -v row="$1_median" '$1 == row { print $2 }' "$out/$2.txt"; }
# A counter of a benchmark row's median.
counter() {
  awk -v row="$1_median" -v name="$3" '$1 == row {
    for (i = 2; i <= NF; i++) if (index($i, name "=") == 1) print substr($i, length(name) + 2) }' \
    "$out/$2.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
# Whether the part named is to be run.
part() { [[ -z $only || $only == "$1" ]]; }

if part run_git; then
  echo "== run_git against a bare spawn-and-wait of the same git command"
  run run_git run_git_bench --benchmark_min_time=0.2
  for which in version rev_parse; do
    a=$(median "BM_RunGit/$which/real_time" run_git)
    b=$(median "BM_BareSpawn/$which/real_time" run_git)
    echo "ratio run_git/bare ($which): $(ratio "$a" "$b")"
  done
fi

if part store; then
  echo "== commit_agent_payload and ensure_worktree against the same git commands back to back"
  run store store_bench --benchmark_filter='-Large'
  a=$(median BM_CommitAgentPayload/real_time store)
  b=$(median BM_CommitBareSpawnBaseline/real_time store)
  echo "ratio commit_agent_payload/bare: $(ratio "$a" "$b")"
  a=$(median BM_EnsureExistingWorktree/real_time store)
  b=$(median BM_EnsureWorktreeBareSpawnBaseline/real_time store)
  echo "ratio ensure_worktree/bare: $(ratio "$a" "$b")"
fi

if part large; then
  echo "== a 20 MB and a 100 MB daemon.log committed (every call must commit: failures=0)"
  # Three commits each, no repetitions: the question is whether they commit, and at what cost.
  (cd "$work" && "$OLDPWD/$bin/bench/store_bench" --benchmark_filter='Large' 2>/dev/null) |
    tee "$out/large.txt" | grep -E '^BM_|^Benchmark'
fi

if part migration; then
  echo "== migration per agent, and the no-op every bootstrap pays"
  run noop migration_bench --benchmark_filter='Noop|GitProcess'
  run migrate migration_bench --benchmark_filter='MigrateAgents' --benchmark_repetitions=3
  for n in 0 10 100; do
    a=$(median "BM_NoopMigration/$n" noop)
    b=$(median "BM_NoopFloorBaseline/$n" noop)
    echo "ratio no-op migration/bare listing ($n worktrees): $(ratio "$a" "$b")"
  done
fi

if part sync_cycle; then
  echo "== the sync cycle against plain git doing the same exchange, call for call"
  # Five calls of each side per repetition, each committing and pushing, and at most five
  # repetitions: the part stays well under a minute. The ratios are counters of each row.
  run sync_cycle sync_cycle_bench --benchmark_repetitions=$((reps < 5 ? reps : 5))
  for row in CommitSyncOn CycleRemoteMovedOn; do
    median_row="BM_$row/iterations:5/manual_time"
    echo "ratio $row/plain git: $(counter "$median_row" sync_cycle ratio)" \
      "(processor time: $(counter "$median_row" sync_cycle cpu_ratio))"
  done
fi

if part memory; then
  echo "== peak memory (max RSS) and wall time"
  home=$work/home
  export KIV_HOME=$home
  measure() {
    local label=$1
    shift
    /usr/bin/time -f "$label: %M KiB max RSS, %e s wall" "$@" >/dev/null 2>"$work/time.txt" ||
      true
    tail -n 1 "$work/time.txt"
  }
  event='{"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."}'
  measure "vell hook-prompt" sh -c "printf '%s' '$event' | $bin/src/vell/vell hook-prompt"
  measure "vell sync status" $bin/src/vell/vell sync status
  measure "vell worktree (fresh home)" $bin/src/vell/vell worktree vintu
  printf 'note\n' >"$home/psyches/tracked/agents/vintu/test.md"
  measure "vell commit" $bin/src/vell/vell commit vintu -m note -- test.md
  unset KIV_HOME
  measure "sync_noop (whole run)" $bin/tests/sync_noop
fi
