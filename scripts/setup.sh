#!/usr/bin/env bash
# Installs what the build needs, and only what is missing, so a warm machine starts at once.
# Usage: scripts/setup.sh [--tests]   (--tests adds what only the test run needs)
set -euo pipefail

packages=(cmake ninja-build g++ git libgtest-dev nlohmann-json3-dev libbenchmark-dev)
# The man page is made from "vell --help" by help2man; without it the build skips the page.
packages+=(help2man)
if [[ "${1:-}" == "--tests" ]]; then
  # The Windows side is cross-built with mingw-w64 (GoogleTest from its sources) and its tests
  # run under Wine; wine64-tools builds the tests' git relay.
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
             mingw-w64-x86-64-dev googletest wine wine64 wine64-tools clang-format)
  # The ssh transport's tests start OpenSSH's server of their own on loopback (never the system
  # service); "script" (bsdutils) gives the tool a terminal in the prompt tests.
  packages+=(openssh-server openssh-client bsdutils)
  # The completion tests check the zsh script with "zsh -n" (skipped without zsh).
  packages+=(zsh)
  # The hosted-remote tests start gitolite behind that same kind of sshd, and nginx handing
  # "git http-backend" to fcgiwrap, each in a directory of the test's own (never the system's
  # service or the machine's gitolite home).
  packages+=(gitolite3 nginx fcgiwrap)
  # clang-tidy 19 for scripts/check-tidy.sh: clang-tidy 14 cannot parse this C++23.
  packages+=(clang-tidy-19)
  # The fuzz targets (preset fuzz) need clang with libFuzzer; the distribution's default clang 14
  # gets no std::expected from this standard library, clang 19 does.
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
