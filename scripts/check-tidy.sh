#!/usr/bin/env bash
# Fails when clang-tidy, with the checks of .clang-tidy, finds anything in a source file of src,
# tests or bench, and prints what it found. The files are those the dev configuration compiles
# (its compilation database); the Windows-only ones are not among them.
# clang-tidy 19: the distribution's default (14) cannot parse this standard library's C++23.
# Usage: scripts/check-tidy.sh [FILE...]   (default: every such file)
# VELL_TIDY_JOBS sets how many files are checked at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset dev >/dev/null # writes the compilation database; nothing needs building

# run-clang-tidy takes regular expressions of the files' absolute paths.
if (($#)); then
  patterns=()
  for file in "$@"; do
    path=$(realpath -- "$file")
    patterns+=("^$(sed 's/[][\.*+?^$(){}|]/\\&/g' <<<"$path")\$")
  done
else
  patterns=("^$(sed 's/[][\.*+?^$(){}|]/\\&/g' <<<"$PWD")/(src|tests|bench)/")
fi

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
