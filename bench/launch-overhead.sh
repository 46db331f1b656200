#!/usr/bin/env bash
# Launch overhead of the suite against a bash loop, in the same run.
#
# Runs the probe build of hardware_e2e (whose runners are no-op probes) over
# the 23 launches of every scenario but the GEMM one (whose probe would need a
# profile), then a bash loop that starts the same runners with the same
# variables, and prints both per-launch costs and their ratio.
#
#   bench/launch-overhead.sh [ROUNDS]      (default 20 rounds, release build)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}

cmake --preset release >/dev/null
cmake --build --preset release --target hardware_e2e_probe >/dev/null
suite=build/release/bin/hardware_e2e_probe
runners=build/release/probe-runners

host_tiles=$(printf '%s' "0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,643,644,734,645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,1195,1196,1286,1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,436,434,432,430,428,426,424,422,420,418,416,414")

# One line per launch: runner, then NAME=VALUE settings.
launches=(
  "zelk-host-e2e ZELK_HOST_TEST_D2H_ONLY=1"
  "zelk-host-e2e"
  "zelk-host-e2e ZELK_HOST_TEST_EXCHANGE=1 ZELK_HOST_TEST_INITIALIZED_EXCHANGE=1"
  "zelk-host-e2e ZELK_HOST_TEST_EXCHANGE=1 ZELK_HOST_TEST_BYTES=2048"
  "zelk-host-e2e ZELK_HOST_TEST_COMPUTE_RELAY=1 ZELK_HOST_TEST_BYTES=4"
  "zelk-hardware-e2e ZELK_GRAPH_TEST=compiler-segmented-add"
  "zelk-host-e2e ZELK_HOST_TEST_TILE=1471 ZELK_HOST_TEST_BYTES=8192"
  "zelk-host-e2e ZELK_HOST_TEST_TILE=100 ZELK_HOST_TEST_BYTES=65536 ZELK_HOST_TEST_ADDRESS=0x60000"
  "zelk-host-e2e ZELK_HOST_TEST_REMOTE_D2H=1 ZELK_HOST_TEST_TILE=1471 ZELK_HOST_TEST_BYTES=8192"
  "zelk-host-e2e ZELK_HOST_TEST_TILES=1471,274 ZELK_HOST_TEST_BYTES=64"
  "zelk-host-e2e ZELK_HOST_TEST_TILES=${host_tiles} ZELK_HOST_TEST_BYTES=64"
  "zelk-host-e2e ZELK_HOST_TEST_TILES=34,71,144,956,1104,1157,1243,1300 ZELK_HOST_TEST_BYTES=4"
  "zelk-host-e2e ZELK_HOST_TEST_TILES=11,19,108,451,536,647,846,958 ZELK_HOST_TEST_BYTES=1024"
  "zelk-host-e2e ZELK_HOST_TEST_TILES=19,82,416,602,829,893,1065,1187 ZELK_HOST_TEST_BYTES=8192"
  "zelk-hardware-e2e ZELK_GRAPH_TEST=reduction"
  "zelk-hardware-e2e ZELK_GRAPH_TEST=reduction-permutation"
  "zelk-hardware-e2e ZELK_GRAPH_TEST=permutation"
  "zelk-hardware-e2e ZELK_GRAPH_TEST=fanout"
  "zelk-hardware-e2e ZELK_GRAPH_TEST=multicast"
  "zelk-randomized-e2e ZELK_RANDOM_SEED=6504689122573243457"
  "zelk-randomized-e2e ZELK_RANDOM_SEED=7640891576956012809"
  "zelk-randomized-e2e ZELK_RANDOM_SEED=13503953896175478587"
  "zelk-attention-f16-e2e"
)
per_round=${#launches[@]}

now_ns() { date +%s%N; }

start=$(now_ns)
for ((round = 0; round < rounds; round++)); do
  "$suite" --test-threads 2 --skip blocked_gemm_with_cycle_profile_works --format terse >/dev/null
done
suite_ns=$(( $(now_ns) - start ))

start=$(now_ns)
for ((round = 0; round < rounds; round++)); do
  for launch in "${launches[@]}"; do
    read -r -a words <<<"$launch"
    env "${words[@]:1}" "$runners/${words[0]}"
  done
done
loop_ns=$(( $(now_ns) - start ))

total=$(( rounds * per_round ))
awk -v s="$suite_ns" -v l="$loop_ns" -v n="$total" 'BEGIN {
  printf "launches:            %d (%d rounds)\n", n, n / 23
  printf "suite:               %.3f ms per launch\n", s / n / 1e6
  printf "bash loop:           %.3f ms per launch\n", l / n / 1e6
  printf "suite / bash loop:   %.2f\n", s / l
}'
