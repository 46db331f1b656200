#!/usr/bin/env bash
# Launch cost of the suite against the floor, in the same run.
#
# Runs the probe build of hardware_e2e (whose runners are no-op probes) over
# every scenario but the GEMM one (whose probe would need a profile), one
# scenario at a time, then a program that does nothing but posix_spawn and
# waitpid the same runners with the same settings (zelk_spawn_floor), each as
# a whole process under the same round count, in pairs; prints the per-launch
# cost of each and the median ratio suite / floor. The suite's launches go
# through its whole path: the card claim, the container, the supervisor.
#
#   bench/launch-overhead.sh [ROUNDS] [PAIRS]   (default 20 rounds, 5 pairs, release build)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
pairs=${2:-5}
source bench/suite-launches.sh

cmake --preset release >/dev/null
cmake --build --preset release --target hardware_e2e_probe zelk_spawn_floor >/dev/null
suite=build/release/bin/hardware_e2e_probe
floor=build/release/bin/zelk_spawn_floor
[ -x "$floor" ] || floor=build/release/crates/zelk-process/zelk_spawn_floor
runners=build/release/probe-runners
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ZELK_CARD_LOCK_FILE="$scratch/card.lock"

selection=(--skip blocked_gemm_with_cycle_profile_works)
record_suite_launches "$suite" "$scratch" "${selection[@]}"
per_round=${#LAUNCH_RUNNERS[@]}
for ((i = 0; i < per_round; i++)); do
  printf '%s\x1f%s\n' "${LAUNCH_RUNNERS[i]}" "${LAUNCH_SETTINGS[i]}" | sed 's/\x1f$//'
done >"$scratch/launches"

now_ns() { date +%s%N; }
total=$((rounds * per_round))
ratios=()
for ((pair = 1; pair <= pairs; pair++)); do
  start=$(now_ns)
  for ((round = 0; round < rounds; round++)); do
    "$suite" --test-threads 1 "${selection[@]}" --format terse >/dev/null
  done
  suite_ns=$(($(now_ns) - start))
  start=$(now_ns)
  "$floor" "$rounds" "$runners" <"$scratch/launches"
  floor_ns=$(($(now_ns) - start))
  ratio=$(awk -v s="$suite_ns" -v f="$floor_ns" 'BEGIN { printf "%.3f", s / f }')
  ratios+=("$ratio")
  awk -v s="$suite_ns" -v f="$floor_ns" -v n="$total" -v p="$pair" -v r="$ratio" 'BEGIN {
    printf "pair %d: suite %.3f ms per launch, posix_spawn + waitpid %.3f ms per launch, ratio %s\n",
      p, s / n / 1e6, f / n / 1e6, r
  }'
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((pairs + 1) / 2))p")
echo "launches per run: $total ($rounds rounds of $per_round)"
echo "median ratio suite / posix_spawn + waitpid: $median (goal: at most 1.2)"
