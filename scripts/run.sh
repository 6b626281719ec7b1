#!/usr/bin/env bash
# The main job: set up, build the release configuration, then run the sync_noop regression
# executable against the freshly built vell. Extra arguments go to sync_noop.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target sync_noop vell
build/release/tests/sync_noop "$@"
