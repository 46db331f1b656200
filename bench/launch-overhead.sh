#!/usr/bin/env bash
# Launch cost of the suite against the floor, in the same run.
#
# Runs the probe build of hardware_e2e (whose runners are no-op probes) over
# every scenario but the GEMM one (whose probe would need a profile), one
# scenario at a time, against the floor: the same launches made by a program
# that does nothing but posix_spawn and waitpid the runners with the same
# settings (zelk_spawn_floor). The floor program starts the suite too, round by
# round in turn with its own launches, so that each suite process is timed
# beside a floor round on the same machine, from its posix_spawn to its
# waitpid (no shell on either side). A pair is ROUNDS such rounds; prints the
# per-launch cost of each side and the pair's ratio, then the median ratio.
# The suite's launches go through its whole path: its own start, the card
# claim, the container, the supervisor.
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

total=$((rounds * per_round))
ratios=()
for ((pair = 1; pair <= pairs; pair++)); do
  read -r suite_ns floor_ns measured < <("$floor" "$rounds" "$runners" -- \
    "$suite" --test-threads 1 "${selection[@]}" --format terse <"$scratch/launches" |
    awk '{ suite += $1; floor += $2; n++ } END { printf "%.0f %.0f %d\n", suite, floor, n }')
  if ((measured != rounds)); then
    echo "launch-overhead.sh: $floor measured $measured of $rounds rounds" >&2
    exit 1
  fi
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
