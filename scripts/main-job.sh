#!/usr/bin/env bash
# The main job: install what is missing, build, then run every scenario of
# hardware_e2e against the emulated card. Extra arguments go to hardware_e2e
# (e.g. a filter, --format junit, --test-threads 1).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target hardware_e2e zelk_emulated_runners zelk-profile
exec build/release/bin/hardware_e2e "$@"
