#!/usr/bin/env bash
# Reading a GEMM-sized profile as whole processes against two yardsticks, in
# one run on one machine: the floor (the file mapped, every field of every
# sample touched through the generated reader) and `cat FILE > /dev/null` (the
# bytes touched once, from the page cache). Timed against them:
# ProfileReport::read of the file (the suite's path) and of a pipe, and
# `zelk-profile check`, `summary`, `diff` of the file with itself (two files
# read one after the other), `heatmap` and `trace` (both with -o /dev/null; the
# trace whole and cut to `--tiles 0-63`, which still reads every sample). The
# trace formats about a gigabyte of JSON; "trace, events unformatted" is the
# same process but for that formatting (the trace's sink counts each event
# instead of writing it), which is what reading costs the trace.
#
#   crates/zelk-package/bench/read-vs-floor.sh [RUNS] [BUILD_DIR] [BEFORE_TOOL]
#
# Each process runs RUNS times, each time right after one run of the floor
# and one of cat, so that a ratio compares runs made a moment apart on a
# machine that others share; the table gives the medians of those paired
# ratios, and the medians of wall time, CPU time (user + system) and peak
# resident memory (a multiple of the file's size).
#
# RUNS defaults to 5; BUILD_DIR to the release preset's folder, which is built
# first when it is the default. BEFORE_TOOL, the zelk-profile of another build
# (an earlier commit's, say), adds its views to the same run as "before" rows,
# for a before and after measured against the same yardsticks. The profile
# (about 518 MB) is written once to ${TMPDIR:-/tmp}/zelk-gemm-test-profile.capnp
# and kept for later runs; the page cache is warmed before timing.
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

# Appends "wall user system peak_kib" of one run of the command to FILE. Wall
# time is taken around it to the microsecond (/usr/bin/time gives
# hundredths, too coarse for cat).
time_once() {
  local file=$1
  shift
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$scratch/run" "$@" >/dev/null
  end=$EPOCHREALTIME
  echo "$start $end $(cat "$scratch/run")" | awk '{ printf "%.6f %s %s %s\n", $2 - $1, $3, $4, $5 }' >>"$file"
}

floor_command=("$helper" floor "$profile")
cat_command=(cat "$profile")

# Runs the command `runs` times, each after one floor and one cat, and appends
# its table row: medians of wall, its paired ratios to the floor and to cat,
# CPU and peak memory.
measure() {
  local name=$1
  shift
  : >"$scratch/floor"
  : >"$scratch/cat"
  : >"$scratch/process"
  for ((i = 0; i < runs; i++)); do
    time_once "$scratch/floor" "${floor_command[@]}"
    time_once "$scratch/cat" "${cat_command[@]}"
    time_once "$scratch/process" "$@"
  done
  paste -d ' ' "$scratch/floor" "$scratch/cat" "$scratch/process" | awk -v name="$name" -v b="$file_bytes" '
    { floor[NR] = $1; cat[NR] = $5; wall[NR] = $9; cpu[NR] = $10 + $11; peak[NR] = $12
      by_floor[NR] = $9 / $1; by_cat[NR] = $9 / $5 }
    function median(a, n,   i, j, t, s) {
      for (i = 1; i <= n; i++) s[i] = a[i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
      return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
    }
    END {
      printf "| %s | %.3f s | %.2fx | %.1fx | %.3f s | %.0f MB | %.2fx |\n", name, median(wall, NR),
             median(by_floor, NR), median(by_cat, NR), median(cpu, NR), median(peak, NR) * 1024 / 1e6,
             median(peak, NR) * 1024 / b
    }'
}

echo "profile: $profile, $((file_bytes / 1000000)) MB; $runs runs of each process, each paired with a run of the floor and one of cat; medians"
echo
echo "| Process | Wall | vs floor | vs cat | CPU | Peak memory | vs file |"
echo "|---|---|---|---|---|---|---|"
measure "floor (file mapped, every field traversed)" "${floor_command[@]}"
measure "\`cat FILE > /dev/null\`" "${cat_command[@]}"
measure "ProfileReport::read of the file" "$helper" read "$profile"
measure "ProfileReport::read of a pipe" "$here/with-fifo.sh" "$profile" "$helper" read-stdin
views=(check summary heatmap diff trace-tiles trace-unformatted trace)
for view in "${views[@]}"; do
  tools=("$tool")
  if [ -n "$before_tool" ] && [ "$view" != trace-unformatted ]; then
    tools+=("$before_tool")
  fi
  for which in "${tools[@]}"; do
    suffix=""
    if [ "$which" = "$before_tool" ]; then
      suffix=", before"
    fi
    case "$view" in
      check | summary) measure "\`zelk-profile $view\`$suffix" "$which" "$view" "$profile" ;;
      heatmap) measure "\`zelk-profile heatmap\`$suffix" "$which" heatmap "$profile" -o /dev/null ;;
      # diff exits 0: the file is within its own budget.
      diff) measure "\`zelk-profile diff FILE FILE\` (two reads)$suffix" "$which" diff "$profile" "$profile" ;;
      trace-tiles)
        measure "\`zelk-profile trace --tiles 0-63\`$suffix" "$which" trace "$profile" -o /dev/null --tiles 0-63
        ;;
      trace-unformatted) measure "trace, events unformatted" "$helper" trace-unformatted "$profile" ;;
      # The whole trace warns that it is too large for the Performance panel.
      trace) measure "\`zelk-profile trace\` (about a gigabyte of JSON)$suffix" "$which" trace "$profile" -o /dev/null 2>/dev/null ;;
    esac
  done
done
