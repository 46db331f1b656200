#!/usr/bin/env bash
# Every test: install what is missing, check the formatting (and what differs
# in a source tarball without .git), then configure,
# build and run the whole test suite in the default (debug) preset and again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the device and card lock
# tests and the harness under ThreadSanitizer, and the profile fuzzers (the
# reader's and the tool views') for a bounded number of inputs; the README's
# main job (release build, all twenty scenarios on the emulated card), so that
# its command stays true; last, the Debian package, built and then installed
# and run from its installed paths.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "==== format ===="
bash scripts/check-format.sh

echo "==== source tarball ===="
# Both README commands work from a source tarball as from a clone. Of all
# they run, only two steps depend on git: the list of files the format check
# checks, and the revision the build compiles in (which the package check
# expects in --version). Both are taken here from a copy of the sources
# without .git, outside any checkout; a second build would test nothing more.
source_copy=$(mktemp -d)
trap 'rm -rf "$source_copy"' EXIT
tar -c --exclude=./build --exclude=./.git . | tar -x -C "$source_copy"
# Every file checked here is checked there (a clone holds no others).
missed=$(LC_ALL=C comm -23 <(bash scripts/check-format.sh --list) <(cd "$source_copy" && bash scripts/check-format.sh --list))
if [ -n "$missed" ]; then
  printf 'without .git, the format check would miss:\n%s\n' "$missed" >&2
  exit 1
fi
echo "without .git: the format check lists the same $(bash scripts/check-format.sh --list | wc -l) files"
cmake -DSOURCE_DIR="$source_copy" -DTEMPLATE=cmake/build_revision.cc.in -DOUTPUT="$source_copy/revision.cc" \
  -P cmake/ZelkRevision.cmake
grep -q 'return "";' "$source_copy/revision.cc"
echo "without .git: no revision"
rm -rf "$source_copy"
trap - EXIT

run_preset() {
  local preset=$1
  shift
  echo "==== ${preset} (${SECONDS} s in) ===="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" "$@"
}

# A runner that a failed or timed-out test let escape is ended before the
# next stage, whatever the tests said.
run_tests() {
  local status=0
  ctest --preset "$1" || status=$?
  bash scripts/end-test-leftovers.sh
  return "$status"
}

run_preset debug
run_tests debug

run_preset sanitize
run_tests sanitize

run_preset tsan --target zelk_device_lock_tests zelk_cards_tests zelk_harness_tests zelk_process_tests
run_tests tsan

echo "==== fuzz (${SECONDS} s in) ===="
bash crates/zelk-package/fuzz/run.sh build/fuzz 20000

# The main job's release build and the package's build compile the same
# sources with the same flags in two folders: through ccache, keyed on paths
# relative to the checkout, the second takes the first's objects. (A folder
# configured before without it keeps building without it.)
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
export CCACHE_DIR="$PWD/build/ccache" CCACHE_BASEDIR="$PWD"

echo "==== main job (${SECONDS} s in) ===="
bash scripts/main-job.sh --format terse

echo "==== package (${SECONDS} s in) ===="
# A source tarball unpacked inside another checkout is not that checkout's
# revision: the build knows none, and --version prints one line.
tarball=$(mktemp -d build/tarball.XXXXXX)
cp -R cmake "$tarball/"
cmake -DSOURCE_DIR="$PWD/$tarball" -DTEMPLATE=cmake/build_revision.cc.in -DOUTPUT="$tarball/revision.cc" \
  -P cmake/ZelkRevision.cmake
grep -q 'return "";' "$tarball/revision.cc"
rm -rf "$tarball"
# Nothing of the tests may be looked for without them: a configure that asks
# for GoogleTest or Google Benchmark fails here (so the two variables go
# unused, which is the point: no warning about them).
cmake --preset package --no-warn-unused-cli \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --workflow --preset package
bash scripts/check-package.sh
