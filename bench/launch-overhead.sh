#!/usr/bin/env bash
# Launch overhead of the suite against a bash loop, in the same run.
#
# Runs the probe build of hardware_e2e (whose runners are no-op probes) over
# every scenario but the GEMM one (whose probe would need a profile), then a
# bash loop that starts the same runners with the same variables, and prints
# both per-launch costs and their ratio. The loop's launches are what the probe
# build recorded itself launching (bench/suite-launches.sh), so they follow
# the suite.
#
#   bench/launch-overhead.sh [ROUNDS]      (default 20 rounds, release build)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
source bench/suite-launches.sh

cmake --preset release >/dev/null
cmake --build --preset release --target hardware_e2e_probe >/dev/null
suite=build/release/bin/hardware_e2e_probe
runners=build/release/probe-runners
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

selection=(--skip blocked_gemm_with_cycle_profile_works)
record_suite_launches "$suite" "$scratch" "${selection[@]}"
per_round=${#LAUNCH_RUNNERS[@]}

now_ns() { date +%s%N; }

start=$(now_ns)
for ((round = 0; round < rounds; round++)); do
  "$suite" --test-threads 2 "${selection[@]}" --format terse >/dev/null
done
suite_ns=$(( $(now_ns) - start ))

start=$(now_ns)
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < per_round; i++)); do
    IFS=$'\x1f' read -r -a words <<<"${LAUNCH_SETTINGS[i]}"
    env "${words[@]}" "$runners/${LAUNCH_RUNNERS[i]}"
  done
done
loop_ns=$(( $(now_ns) - start ))

total=$(( rounds * per_round ))
awk -v s="$suite_ns" -v l="$loop_ns" -v n="$total" -v r="$rounds" 'BEGIN {
  printf "launches:            %d (%d rounds of %d)\n", n, r, n / r
  printf "suite:               %.3f ms per launch\n", s / n / 1e6
  printf "bash loop:           %.3f ms per launch\n", l / n / 1e6
  printf "suite / bash loop:   %.2f\n", s / l
}'
