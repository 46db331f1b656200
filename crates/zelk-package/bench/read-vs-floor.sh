#!/usr/bin/env bash
# Reading a GEMM-sized profile as whole processes against the floor, in one run
# on one machine: the floor (the file mapped, every field of every sample
# touched through the generated reader), ProfileReport::read of the file (the
# suite's path), of a pipe, and `zelk-profile check`, `summary`, `diff` of the
# file with itself (two files read one after the other), `heatmap` and `trace`
# (both with -o /dev/null; the trace whole and cut to `--tiles 0-63`, which
# still reads every sample). The trace formats about a gigabyte of JSON;
# "trace, events unformatted" is the same process but for that formatting (the
# trace's sink counts each event instead of writing it), which is what reading
# costs the trace. Each runs RUNS times under /usr/bin/time; the medians of
# wall time, CPU time (user + system) and peak resident memory are printed,
# with time as a multiple of the floor's and memory as a multiple of the
# file's size.
#
#   crates/zelk-package/bench/read-vs-floor.sh [RUNS] [BUILD_DIR] [BEFORE_TOOL]
#
# RUNS defaults to 5; BUILD_DIR to the release preset's folder, which is built
# first when it is the default. BEFORE_TOOL, the zelk-profile of another build
# (an earlier commit's, say), adds its `check` and its whole `trace` to the
# same run, for a before and after measured against the same floor. The
# profile (about 518 MB) is written once to
# ${TMPDIR:-/tmp}/zelk-gemm-test-profile.capnp and kept for later runs; the
# page cache is warmed before timing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
runs="${1:-5}"
build="${2:-}"
before_tool="${3:-}"
if [ -z "$build" ]; then
  build="$root/build/release"
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target zelk_profile_read_process zelk-profile >/dev/null)
fi
helper="$build/crates/zelk-package/zelk_profile_read_process"
tool="$build/bin/zelk-profile"
profile="${TMPDIR:-/tmp}/zelk-gemm-test-profile.capnp"
if [ ! -s "$profile" ]; then
  "$helper" write "$profile"
fi
file_bytes=$(stat -c %s "$profile")
cat "$profile" >/dev/null
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zelk-read-vs-floor-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Prints "wall cpu peak_kib" medians of `runs` runs of the command.
measure() {
  local out="$scratch/times"
  : >"$out"
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%e %U %S %M' -a -o "$out" "$@" >/dev/null
  done
  awk -v n="$runs" '
    { wall[NR] = $1; cpu[NR] = $2 + $3; peak[NR] = $4 }
    function median(a,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { printf "%.3f %.3f %d\n", median(wall), median(cpu), median(peak) }' "$out"
}

echo "profile: $profile, $((file_bytes / 1000000)) MB; $runs runs each, medians"
read -r floor_wall floor_cpu floor_peak < <(measure "$helper" floor "$profile")
report() {
  local name=$1 wall=$2 cpu=$3 peak=$4
  awk -v name="$name" -v w="$wall" -v c="$cpu" -v p="$peak" -v fw="$floor_wall" -v fc="$floor_cpu" -v b="$file_bytes" \
    'BEGIN { printf "%-26s wall %6.3f s (%5.2fx floor)  cpu %6.3f s (%5.2fx floor)  peak %6.0f MB (%4.2fx file)\n",
             name, w, w / fw, c, c / fc, p * 1024 / 1e6, p * 1024 / b }'
}
report "floor (mapped traversal)" "$floor_wall" "$floor_cpu" "$floor_peak"
commands=("read" "read-stdin")
if [ -n "$before_tool" ]; then
  commands+=("check-before")
fi
commands+=("check" "summary" "diff" "heatmap" "trace-unformatted")
if [ -n "$before_tool" ]; then
  commands+=("trace-before")
fi
commands+=("trace" "trace-tiles")
for command in "${commands[@]}"; do
  case "$command" in
    read) set -- "$helper" read "$profile" ;;
    read-stdin) set -- "$here/with-fifo.sh" "$profile" "$helper" read-stdin ;;
    check-before) set -- "$before_tool" check "$profile" ;;
    check | summary) set -- "$tool" "$command" "$profile" ;;
    # diff exits 0: the file is within its own budget.
    diff) set -- "$tool" diff "$profile" "$profile" ;;
    heatmap | trace) set -- "$tool" "$command" "$profile" -o /dev/null ;;
    trace-unformatted) set -- "$helper" trace-unformatted "$profile" ;;
    trace-tiles) set -- "$tool" trace "$profile" -o /dev/null --tiles 0-63 ;;
    trace-before) set -- "$before_tool" trace "$profile" -o /dev/null ;;
  esac
  read -r wall cpu peak < <(measure "$@")
  case "$command" in
    read) name="ProfileReport::read file" ;;
    read-stdin) name="ProfileReport::read pipe" ;;
    trace-unformatted) name="trace, events unformatted" ;;
    check-before) name="zelk-profile check, before" ;;
    diff) name="zelk-profile diff FILE FILE" ;;
    trace-tiles) name="trace --tiles 0-63" ;;
    trace-before) name="zelk-profile trace, before" ;;
    *) name="zelk-profile $command" ;;
  esac
  report "$name" "$wall" "$cpu" "$peak"
done
