#!/usr/bin/env bash
# Builds the profile fuzzers (clang, preset "fuzz") and runs each for a bounded
# number of inputs, starting from the checked-in seeds: the reader's
# (zelk_package_fuzz), then the tool views' (zelk_profile_sinks_fuzz, whose
# sinks must match the report's views). Exits non-zero when a fuzzer finds a
# crash, a sanitizer report, an escaped exception or a mismatch; the offending
# input is left in the artifacts folder.
#
#   crates/zelk-package/fuzz/run.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/fuzz under the workspace root (the preset's own);
# RUNS to 20000 per fuzzer, which takes a few seconds once built. New inputs
# found along the way go to a scratch corpus that is removed afterwards, so the
# checked-in seeds stay as the tests made them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${1:-$root/build/fuzz}"
runs="${2:-20000}"

# Clang 14 cannot compile libstdc++'s std::expected; clang 16 can (Debian
# packages clang-16 and libclang-rt-16-dev), and the preset names it.
if ! command -v clang++-16 >/dev/null; then
  echo "run.sh: clang++-16 not found; install clang-16 and libclang-rt-16-dev" >&2
  exit 2
fi
# A build folder first configured with another compiler starts afresh: CMake
# does not switch compilers within an existing cache reliably.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake --preset fuzz -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build "$build" --target zelk_package_fuzz zelk_profile_sinks_fuzz -j2

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# ASan's defaults cost the fuzzer two thirds of its speed: a 256 MB quarantine
# hands out fresh pages to every input, each one a page fault, and the fake
# stack that catches use after return is collected on every input (the reader
# returns values, never pointers into its frames). Freed memory still waits
# 16 MB before it is reused.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:detect_stack_use_after_return=0}"

for fuzzer in zelk_package_fuzz zelk_profile_sinks_fuzz; do
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/zelk-package-fuzz-XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
  # -max_len: profiles that matter for the framing and pointer logic are small.
  # -timeout: a single input taking seconds is a bug (the reader is linear).
  "$build/crates/zelk-package/$fuzzer" \
    -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$scratch" "$here/corpus"
  rm -rf "$scratch"
done
