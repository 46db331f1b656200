#!/usr/bin/env bash
# The views on a small profile, the emulated card's 128 x 128 GEMM (about
# 0.85 MB, what the suite's GEMM scenario reads), where starting a process and
# framing a message weigh as much as the bytes: this build's zelk-profile
# against BEFORE_TOOL, another build's, and this build's ProfileReport::read
# (the suite's path) against BEFORE_HELPER's, each pair run one right after
# the other, RUNS pairs; medians of wall time and of the after / before ratio.
#
#   crates/zelk-package/bench/small-profile.sh BEFORE_TOOL [RUNS] [BUILD_DIR] [BEFORE_HELPER]
#
# RUNS defaults to 101; BUILD_DIR to the release preset's folder, which is
# built first when it is the default. BEFORE_HELPER is another build's
# zelk_profile_read_process; without it the ProfileReport::read row is left
# out. The profile is made by the emulated GEMM runner into a scratch folder.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
before_tool="${1:?usage: small-profile.sh BEFORE_TOOL [RUNS] [BUILD_DIR] [BEFORE_HELPER]}"
runs="${2:-101}"
build="${3:-}"
before_helper="${4:-}"
if [ -z "$build" ]; then
  build="$root/build/release"
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target zelk_profile_read_process zelk-profile zelk_emulated_runners >/dev/null)
fi
tool="$build/bin/zelk-profile"
helper="$build/crates/zelk-package/zelk_profile_read_process"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zelk-small-profile-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
profile="$scratch/gemm.capnp"
ZELK_PROFILE_OUTPUT="$profile" ZELK_GEMM_DIMENSION=128 ZELK_GEMM_SRAM_CHECK_BLOCK=1,1 \
  "$build/runners/zelk-gemm-e2e" >/dev/null

# Seconds of one run of the command, to the microsecond.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", e - s }'
}

# Runs `before` and `after` (commands given as two strings of words) `runs`
# times in pairs and prints the row.
compare() {
  local name=$1 before=$2 after=$3
  : >"$scratch/pairs"
  for ((i = 0; i < runs; i++)); do
    # shellcheck disable=SC2086 # the commands are words on purpose
    echo "$(seconds $before) $(seconds $after)" >>"$scratch/pairs"
  done
  awk -v name="$name" '
    { before[NR] = $1; after[NR] = $2; ratio[NR] = $2 / $1 }
    function median(a, n,   i, j, t, s) {
      for (i = 1; i <= n; i++) s[i] = a[i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
      return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
    }
    END { printf "| %s | %.2f ms | %.2f ms | %.2fx |\n", name, 1000 * median(before, NR), 1000 * median(after, NR),
                 median(ratio, NR) }' "$scratch/pairs"
}

echo "profile: the emulated 128 x 128 GEMM, $(stat -c %s "$profile") bytes; $runs pairs, medians"
echo
echo "| Process | Before | After | After / before |"
echo "|---|---|---|---|"
for view in summary check heatmap diff trace; do
  case "$view" in
    summary | check) args="$view $profile" ;;
    heatmap | trace) args="$view $profile -o /dev/null" ;;
    diff) args="diff $profile $profile" ;;
  esac
  compare "\`zelk-profile $view\`" "$before_tool $args" "$tool $args"
done
if [ -n "$before_helper" ]; then
  compare "ProfileReport::read of the file" "$before_helper read $profile" "$helper read $profile"
fi
