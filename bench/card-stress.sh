#!/usr/bin/env bash
# Several suites at once on one host, as a busy lab runs them: each with a
# random card list (some with none, some with an inherited ZELK_CARD_ID), a
# random leftover (none, a daemon that closes its descriptors, a process
# that hops from pid to pid), sometimes an interrupt while it runs. Counts
#   - overlaps: a runner that found another runner on its card (the probe
#     runners hold a lock per card while alive and exit 97 when it is taken);
#   - leftovers alive after their suite ended;
#   - hangs: a suite still running after HANG_AFTER seconds (then killed).
# Not run by CI: it takes minutes and wants the machine to itself.
#
#   bench/card-stress.sh [ROUNDS] [SUITES] [SUITE]
#
# ROUNDS (default 20) rounds of SUITES (default 4) suites at once. SUITE is
# the probe build of the suite to stress (default: the release preset's,
# built first); its runner directory must hold the probe runners.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
per_round=${2:-4}
suite=${3:-}
hang_after=${HANG_AFTER:-120}
if [ -z "$suite" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target hardware_e2e_probe >/dev/null
  suite=build/release/bin/hardware_e2e_probe
fi
scratch=$(mktemp -d)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$scratch"' EXIT
[ -z "${KEEP:-}" ] || echo "scratch: $scratch"
mkdir -p "$scratch/card-locks"

card_lists=("" "" "0,1" "0-2" "1" "2,0" "0")
leftovers=("" "" "daemon" "hopper")
signals=("" "" "" "INT" "TERM")

pick() { local -n list=$1; echo "${list[RANDOM % ${#list[@]}]}"; }

suites=0 launches=0 overlaps=0 left_alive=0 hangs=0 interrupted=0
for ((round = 0; round < rounds; round++)); do
  pids=()
  for ((i = 0; i < per_round; i++)); do
    dir="$scratch/r$round-s$i"
    mkdir -p "$dir"
    cards=$(pick card_lists)
    leftover=$(pick leftovers)
    env_args=(ZELK_CARD_LOCK_FILE="$scratch/card.lock" ZELK_PROBE_CARD_LOCK_DIR="$scratch/card-locks"
      ZELK_PROBE_STARTED_FILE="$dir/started" ZELK_PROBE_DAEMON_FILE="$dir/daemons" TMPDIR="$dir"
      ZELK_PROBE_SLEEP_MS=$((RANDOM % 40)) ZELK_STRESS_SUITE="$dir"
      # A leftover that never ends makes the next launch on its card wait for
      # it: a lab that expects such leftovers bounds the wait.
      ZELK_TEST_LOCK_TIMEOUT=3)
    args=(--skip blocked_gemm --test-threads $((1 + RANDOM % 3)) --kill-grace 0.2 --format terse)
    [ -n "$cards" ] && args+=(--cards "$cards")
    # Some suites without a list inherit a card id, as a lab's job might.
    if [ -z "$cards" ] && ((RANDOM % 3 == 0)); then env_args+=(ZELK_CARD_ID=$((RANDOM % 3))); fi
    case $leftover in
      daemon) env_args+=(ZELK_PROBE_ACTION=leave-daemon-until:/nonexistent ZELK_PROBE_ACTION_WHEN=ZELK_GRAPH_TEST=reduction) ;;
      hopper) env_args+=(ZELK_PROBE_ACTION=leave-hopper ZELK_PROBE_ACTION_WHEN=ZELK_GRAPH_TEST=fanout) ;;
    esac
    # An interrupt, when one is picked, comes after a random moment; a suite
    # that has not ended HANG_AFTER seconds later is killed and counted.
    signal=$(pick signals)
    if [ -n "$signal" ]; then
      limits=(-s "$signal" -k "$hang_after" "0.$((RANDOM % 9 + 1))")
    else
      limits=(-s KILL "$hang_after")
    fi
    # Each suite in a session of its own, so that nothing it signals reaches this script.
    env "${env_args[@]}" setsid -w timeout --preserve-status "${limits[@]}" "$suite" "${args[@]}" \
      >"$dir/out" 2>"$dir/err" &
    pids+=($!)
  done
  for ((i = 0; i < per_round; i++)); do
    status=0
    wait "${pids[i]}" || status=$?
    dir="$scratch/r$round-s$i"
    suites=$((suites + 1))
    [ "$status" -eq 137 ] && hangs=$((hangs + 1))
    [ "$status" -gt 128 ] && [ "$status" -ne 137 ] && interrupted=$((interrupted + 1))
    [ -f "$dir/started" ] && launches=$((launches + $(wc -l <"$dir/started")))
    overlaps=$((overlaps + $(grep -c "exit status: 97" "$dir/out" || true)))
    # What this suite's runners started carries its mark in its environment,
    # whatever pid it has now: pids are reused too fast to go by a list.
    for environ in /proc/[0-9]*/environ; do
      if grep -qz "^ZELK_STRESS_SUITE=$dir\$" "$environ" 2>/dev/null; then
        pid=${environ#/proc/}
        pid=${pid%/environ}
        state=$(cut -d' ' -f3 <"/proc/$pid/stat" 2>/dev/null || true)
        if [ -n "$state" ] && [ "$state" != Z ]; then
          left_alive=$((left_alive + 1))
          kill -9 "$pid" 2>/dev/null || true
        fi
      fi
    done
  done
  wait
done
printf 'suites:                     %d (%d rounds of %d at once; %d ended by an interrupt)\n' \
  "$suites" "$rounds" "$per_round" "$interrupted"
printf 'runner launches:            %d\n' "$launches"
printf 'overlaps on a card:         %d\n' "$overlaps"
printf 'leftovers alive after their suite: %d\n' "$left_alive"
printf 'hangs (killed after %d s): %d\n' "$hang_after" "$hangs"
