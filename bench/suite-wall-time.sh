#!/usr/bin/env bash
# Wall time of the whole main job: all twenty scenarios of the release build
# against the emulated runners, jitter off, repeated; then each runner alone.
#
#   bench/suite-wall-time.sh [REPEATS]     (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=${1:-10}

cmake --preset release >/dev/null
# The probe build tells time-runners.sh what the suite launches.
cmake --build --preset release --target hardware_e2e zelk_emulated_runners hardware_e2e_probe >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

times=()
for ((i = 0; i < repeats; i++)); do
  start=$(date +%s%N)
  env -u ZELK_TEST_HOST_WRITE_JITTER_MAX_US -u ZELK_TEST_HOST_WRITE_JITTER_SEED TMPDIR="$scratch" \
    build/release/bin/hardware_e2e --format terse >/dev/null
  times+=($(( ($(date +%s%N) - start) / 1000000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "full suite, ${repeats} runs (ms): min $(head -1 <<<"$sorted"), median $(sed -n "$(( (repeats + 1) / 2 ))p" <<<"$sorted"), max $(tail -1 <<<"$sorted")"
echo
bash emulator/bench/time-runners.sh build/release/runners 5
