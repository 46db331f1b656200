#!/usr/bin/env bash
# How much sooner a host with four cards runs the suite: all twenty scenarios
# with runners that each sleep 0.3 s (bench/sleeper-runners), on one card
# (--cards 0) and on four (--cards 0,1,2,3), both with --test-threads 4, in
# pairs; prints each pair's wall times and the median ratio four/one (ideal
# 0.25; the longest scenario launches three runners in a row).
#
#   bench/card-speedup.sh [PAIRS]      (default 5 pairs, release build)
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-5}

cmake --preset release >/dev/null
cmake --build --preset release --target hardware_e2e_sleepers zelk-gemm-e2e >/dev/null
suite=build/release/bin/hardware_e2e_sleepers
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The GEMM scenario checks a real profile: one made once by the emulated runner.
ZELK_PROFILE_OUTPUT="$scratch/gemm.capnp" ZELK_GEMM_DIMENSION=128 ZELK_GEMM_SRAM_CHECK_BLOCK=1,1 \
  build/release/runners/zelk-gemm-e2e >/dev/null
export ZELK_BENCH_GEMM_PROFILE="$scratch/gemm.capnp"
export ZELK_CARD_LOCK_FILE="$scratch/card.lock"
export TMPDIR="$scratch"

run_ms() {
  local start
  start=$(date +%s%N)
  "$suite" --test-threads 4 --cards "$1" --format terse >/dev/null
  echo $(( ($(date +%s%N) - start) / 1000000 ))
}

ratios=()
for ((i = 1; i <= pairs; i++)); do
  one=$(run_ms 0)
  four=$(run_ms 0,1,2,3)
  ratio=$(awk -v a="$four" -v b="$one" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  echo "pair $i: one card ${one} ms, four cards ${four} ms, ratio ${ratio}"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(( (pairs + 1) / 2 ))p")
echo "median ratio four cards / one card: ${median} (goal: at most 0.40)"
