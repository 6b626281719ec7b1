#!/usr/bin/env bash
# Fails when clang-tidy, with the checks of .clang-tidy, finds anything in the source files given,
# and prints what it found. The files are those the dev configuration compiles (its compilation
# database); the Windows-only ones are not among them.
# clang-tidy 19: the distribution's default (14) cannot parse this standard library's C++23.
# Usage: scripts/check-tidy.sh [FILE|DIRECTORY...]   (default: src and bench)
#   scripts/check-tidy.sh src tests bench   checks every file.
# The default leaves the tests out, and so does the test command: they are over half of the files
# and of clang-tidy's time, and every run of the test command executes them under
# AddressSanitizer and UndefinedBehaviorSanitizer, which catch as they happen the memory faults
# the analyzer looks for in the code they run. A change to a test is checked by naming it, or
# tests/ whole.
# VELL_TIDY_JOBS sets how many files are checked at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev >/dev/null # writes the compilation database; nothing needs building

# run-clang-tidy takes regular expressions of the files' absolute paths.
escaped() { sed 's/[][\.*+?^$(){}|]/\\&/g' <<<"$1"; }
(($#)) || set -- src bench
patterns=()
for file in "$@"; do
  path=$(realpath -- "$file")
  if [[ -d $path ]]; then
    patterns+=("^$(escaped "$path")/")
  else
    patterns+=("^$(escaped "$path")\$")
  fi
done

start=$SECONDS
# One clang-tidy per file, as many at once as there are cores, each file's report printed whole;
# any finding is an error and so a non-zero exit. Of its output only the findings are kept: not
# the command line of each file, nor the count of what was left unreported in system headers.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
run-clang-tidy-19 -p build/dev -quiet -warnings-as-errors='*' -j "${VELL_TIDY_JOBS:-$(nproc)}" \
  "${patterns[@]}" 2>&1 | tee "$log" |
  grep -Ev '^\[ *[0-9]+/[0-9]+\]\[[0-9.]+s\] |^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$|^$'
status=${PIPESTATUS[0]}
set -e
# A pattern that matches nothing would pass without checking anything.
if grep -q '^Running clang-tidy for 0 files' "$log"; then
  echo "check-tidy: no such source file in build/dev/compile_commands.json" >&2
  exit 1
fi
if ((status == 0)); then
  echo "check-tidy: nothing found in $((SECONDS - start)) s"
else
  echo "check-tidy: findings above (exit $status, $((SECONDS - start)) s)" >&2
fi
exit "$status"
