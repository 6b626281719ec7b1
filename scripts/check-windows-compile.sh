#!/usr/bin/env bash
# The Windows side of the platform layer and everything above it must keep compiling. Until the
# cross build runs its tests, this checks that each library source compiles for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "check-windows-compile: $cxx missing" >&2; exit 1; }
json_inc=$(mktemp -d)
trap 'rm -rf "$json_inc"' EXIT
# Only the JSON headers, not all of /usr/include (Linux system headers would leak in).
ln -s /usr/include/nlohmann "$json_inc/nlohmann"
mapfile -t sources < <(ls src/platform/*.cpp src/common/*/*.cpp src/vell/*.cpp 2>/dev/null |
  grep -v '_posix\.cpp$')
status=0
for src in "${sources[@]}"; do
  "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -Isrc -I"$json_inc" "$src" || status=1
done
exit $status
