#!/usr/bin/env bash
# Fails when clang-tidy, with the checks of .clang-tidy, finds anything in a source file of src,
# tests or bench, and prints what it found. The files are those the dev configuration compiles
# (its compilation database); the Windows-only ones are not among them.
# clang-tidy 19: the distribution's default (14) cannot parse this standard library's C++23.
# Usage: scripts/check-tidy.sh [FILE...]   (default: every such file)
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=clang-tidy-19
db=build/dev/compile_commands.json

cmake --preset dev >/dev/null # writes the compilation database

if (($#)); then
  files=("$@")
else
  # CMake writes one '"file": "…"' line per entry; a file in two targets appears twice.
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db" |
    grep -E "^$PWD/(src|tests|bench)/" | sort -u)
fi
((${#files[@]})) || {
  echo "check-tidy: no source files in $db" >&2
  exit 1
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export tidy out
start=$SECONDS
# One clang-tidy per file, as many at once as there are cores; each file's report is kept apart
# so that parallel runs do not interleave. Any finding is an error and so a non-zero exit.
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c '
  f=$1; log="$out/$(printf %s "$f" | tr / _).log"
  if ! "$tidy" -p build/dev --quiet --warnings-as-errors="*" "$f" >"$log" 2>&1; then
    mv "$log" "$log.failed"
  fi' _ {}

mapfile -t failed < <(find "$out" -name '*.failed' | sort)
for log in "${failed[@]}"; do
  # Without the count of what clang-tidy left unreported in system headers.
  grep -Ev '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' "$log" || true
done
echo "check-tidy: ${#files[@]} files in $((SECONDS - start)) s, ${#failed[@]} with findings"
((${#failed[@]} == 0))
