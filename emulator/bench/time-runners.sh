#!/usr/bin/env bash
# Times every runner launch of the hardware_e2e suite, each process on its own,
# with the suite's exact settings: 24 launches for 20 scenarios.
#
#   emulator/bench/time-runners.sh [RUNNER_DIR] [REPEATS]
#
# RUNNER_DIR defaults to build/emu-release/runners (configure it with
# `cmake --preset release -B build/emu-release`); REPEATS defaults to 5. Each
# launch runs with a scrubbed environment (only its settings and TMPDIR), and
# the script prints the median wall time per launch and the sum of the medians,
# which is what one run of the suite spends in its runners.
set -euo pipefail

runner_dir=${1:-build/emu-release/runners}
repeats=${2:-5}
profile_dir=$(mktemp -d)
trap 'rm -rf "$profile_dir"' EXIT

host_routes=0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,643,644,734,645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,1195,1196,1286,1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,436,434,432,430,428,426,424,422,420,418,416,414

# label|runner|settings (space-separated NAME=VALUE)
launches=(
  "initialized local D2H|zelk-host-e2e|ZELK_HOST_TEST_D2H_ONLY=1"
  "local round trip|zelk-host-e2e|"
  "initialized D2D relay|zelk-host-e2e|ZELK_HOST_TEST_EXCHANGE=1 ZELK_HOST_TEST_INITIALIZED_EXCHANGE=1"
  "2 KiB timed relay|zelk-host-e2e|ZELK_HOST_TEST_EXCHANGE=1 ZELK_HOST_TEST_BYTES=2048"
  "compute relay|zelk-host-e2e|ZELK_HOST_TEST_COMPUTE_RELAY=1 ZELK_HOST_TEST_BYTES=4"
  "remote tile round trip|zelk-host-e2e|ZELK_HOST_TEST_TILE=1471 ZELK_HOST_TEST_BYTES=8192"
  "64 KiB high address|zelk-host-e2e|ZELK_HOST_TEST_TILE=100 ZELK_HOST_TEST_BYTES=65536 ZELK_HOST_TEST_ADDRESS=0x60000"
  "remote initialized D2H|zelk-host-e2e|ZELK_HOST_TEST_REMOTE_D2H=1 ZELK_HOST_TEST_TILE=1471 ZELK_HOST_TEST_BYTES=8192"
  "two sources|zelk-host-e2e|ZELK_HOST_TEST_TILES=1471,274 ZELK_HOST_TEST_BYTES=64"
  "86 host routes|zelk-host-e2e|ZELK_HOST_TEST_TILES=$host_routes ZELK_HOST_TEST_BYTES=64"
  "fanout|zelk-hardware-e2e|ZELK_GRAPH_TEST=fanout"
  "reduction|zelk-hardware-e2e|ZELK_GRAPH_TEST=reduction"
  "permutation|zelk-hardware-e2e|ZELK_GRAPH_TEST=permutation"
  "reduction-permutation|zelk-hardware-e2e|ZELK_GRAPH_TEST=reduction-permutation"
  "multicast|zelk-hardware-e2e|ZELK_GRAPH_TEST=multicast"
  "compiler-segmented-add|zelk-hardware-e2e|ZELK_GRAPH_TEST=compiler-segmented-add"
  "flash attention|zelk-attention-f16-e2e|"
  "random graph ZELK-STA|zelk-randomized-e2e|ZELK_RANDOM_SEED=6504689122573243457"
  "random graph 0x6a09e667f3bcc909|zelk-randomized-e2e|ZELK_RANDOM_SEED=7640891576956012809"
  "random graph 0xbb67ae8584caa73b|zelk-randomized-e2e|ZELK_RANDOM_SEED=13503953896175478587"
  "random round trip 4 B|zelk-host-e2e|ZELK_HOST_TEST_TILES=34,71,144,956,1104,1157,1243,1300 ZELK_HOST_TEST_BYTES=4"
  "random round trip 1 KiB|zelk-host-e2e|ZELK_HOST_TEST_TILES=11,19,108,451,536,647,846,958 ZELK_HOST_TEST_BYTES=1024"
  "random round trip 8 KiB|zelk-host-e2e|ZELK_HOST_TEST_TILES=19,82,416,602,829,893,1065,1187 ZELK_HOST_TEST_BYTES=8192"
  "GEMM 128 with profile|zelk-gemm-e2e|ZELK_GEMM_DIMENSION=128 ZELK_PROFILE_OUTPUT=$profile_dir/profile.capnp ZELK_GEMM_SRAM_CHECK_BLOCK=1,1"
)

now_us() { echo $(( ${EPOCHREALTIME/./} )); }

total_us=0
printf '%-36s %10s %10s\n' launch median_ms max_ms
for launch in "${launches[@]}"; do
  IFS='|' read -r label runner settings <<<"$launch"
  read -r -a variables <<<"$settings"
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
  printf '%-36s %10.2f %10.2f\n' "$label" "$(bc -l <<<"$median/1000")" "$(bc -l <<<"$max/1000")"
done
printf '%-36s %10.2f\n' "sum of medians (24 launches)" "$(bc -l <<<"$total_us/1000")"
