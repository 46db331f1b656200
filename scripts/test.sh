#!/usr/bin/env bash
# Every test: install what is missing, check the formatting, then configure,
# build and run the whole test suite in the default (debug) preset and again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the device and card lock
# tests and the harness under ThreadSanitizer, and the profile fuzzers (the
# reader's and the tool views') for a bounded number of inputs; last, the
# README's main job (release build, all twenty scenarios on the emulated card),
# so that its command stays true.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "==== format ===="
bash scripts/check-format.sh

run_preset() {
  local preset=$1
  shift
  echo "==== ${preset} ===="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" "$@"
}

run_preset debug
ctest --preset debug

run_preset sanitize
ctest --preset sanitize

run_preset tsan --target zelk_device_lock_tests zelk_card_lock_tests zelk_harness_tests
ctest --preset tsan

echo "==== fuzz ===="
bash crates/zelk-package/fuzz/run.sh build/fuzz 20000

echo "==== main job ===="
bash scripts/main-job.sh --format terse
