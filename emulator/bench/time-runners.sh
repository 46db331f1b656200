#!/usr/bin/env bash
# Times every runner launch of the hardware_e2e suite, each process on its own,
# with the suite's exact settings. The launches are what the suite's probe
# build records itself making (bench/suite-launches.sh), so they follow the
# suite: runner, settings and order.
#
#   emulator/bench/time-runners.sh [RUNNER_DIR] [REPEATS] [PROBE_SUITE]
#
# RUNNER_DIR defaults to build/emu-release/runners (configure it with
# `cmake --preset release -B build/emu-release`); REPEATS defaults to 5;
# PROBE_SUITE defaults to bin/hardware_e2e_probe of the same build (target
# hardware_e2e_probe). Each launch runs with a scrubbed environment (only its
# settings and TMPDIR), and the script prints the median wall time per launch
# and the sum of the medians, which is what one run of the suite spends in its
# runners.
set -euo pipefail

runner_dir=${1:-build/emu-release/runners}
repeats=${2:-5}
probe_suite=${3:-$(dirname "$runner_dir")/bin/hardware_e2e_probe}
source "$(dirname "$0")/../../bench/suite-launches.sh"
profile_dir=$(mktemp -d)
trap 'rm -rf "$profile_dir"' EXIT

record_suite_launches "$probe_suite" "$profile_dir"

now_us() { echo $(( ${EPOCHREALTIME/./} )); }

total_us=0
printf '%-62s %10s %10s\n' launch median_ms max_ms
for i in "${!LAUNCH_RUNNERS[@]}"; do
  label=${LAUNCH_LABELS[i]}
  runner=${LAUNCH_RUNNERS[i]}
  IFS=$'\x1f' read -r -a variables <<<"${LAUNCH_SETTINGS[i]}"
  times=()
  for ((r = 0; r < repeats; r++)); do
    start=$(now_us)
    if ! env -i TMPDIR="$profile_dir" "${variables[@]}" "$runner_dir/$runner" >/dev/null; then
      echo "$label: $runner failed" >&2
      exit 1
    fi
    times+=($(( $(now_us) - start )))
  done
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  median=${sorted[$((repeats / 2))]}
  max=${sorted[$((repeats - 1))]}
  total_us=$((total_us + median))
  printf '%-62s %10.2f %10.2f\n' "$label" "$(bc -l <<<"$median/1000")" "$(bc -l <<<"$max/1000")"
done
printf '%-62s %10.2f\n' "sum of medians (${#LAUNCH_RUNNERS[@]} launches)" "$(bc -l <<<"$total_us/1000")"
