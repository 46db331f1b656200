#!/usr/bin/env bash
# Opens zelk-profile trace files in real viewers in headless Chromium as a
# person does, and reports what each shows: Chromium's DevTools Performance
# panel through its "Load trace…" button (loaded or not, the narrowest window
# zooming reaches, each tile's first sample in view, a screenshot at full
# zoom), speedscope's page (loaded, threads, frames) and `npx speedscope`.
# Fails when a trace does not load, a first sample is out of view, or
# speedscope complains. Not part of CI: it installs Chromium from Debian and
# speedscope and puppeteer-core from npm on first use.
#
#   scripts/view-trace-headless.sh TRACE.json...
#
# To make traces from the emulated GEMM runner:
#   ZELK_PROFILE_OUTPUT=gemm.capnp ZELK_GEMM_DIMENSION=296 ZELK_GEMM_SRAM_CHECK_BLOCK=1,1 \
#       build/release/runners/zelk-gemm-e2e
#   build/release/bin/zelk-profile trace gemm.capnp -o gemm.json
#   build/release/bin/zelk-profile trace gemm.capnp -o gemm.speedscope.json --format speedscope
#
# The npm packages go to ${ZELK_VIEWER_CACHE:-~/.cache/zelk-trace-viewer}, the
# screenshots to ${ZELK_VIEWER_SCREENSHOTS:-the current directory}.
set -euo pipefail

SPEEDSCOPE_VERSION=1.25.0
PUPPETEER_CORE_VERSION=24.43.1

if [ $# -eq 0 ]; then
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
cache="${ZELK_VIEWER_CACHE:-${HOME}/.cache/zelk-trace-viewer}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if ! command -v chromium >/dev/null || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y chromium nodejs npm
fi

if [ ! -f "${cache}/node_modules/speedscope/package.json" ] ||
   [ ! -f "${cache}/node_modules/puppeteer-core/package.json" ] ||
   [ "$(node -p "require('${cache}/node_modules/speedscope/package.json').version")" != "${SPEEDSCOPE_VERSION}" ]; then
  mkdir -p "${cache}"
  (cd "${cache}" && [ -f package.json ] || echo '{"private":true}' > "${cache}/package.json")
  npm install --prefix "${cache}" --no-audit --no-fund \
    "speedscope@${SPEEDSCOPE_VERSION}" "puppeteer-core@${PUPPETEER_CORE_VERSION}"
fi

# A fresh browser profile for every run, removed afterwards.
profile_dir="$(mktemp -d)"
trap 'rm -rf "${profile_dir}"' EXIT
cp "${here}/trace-viewer/load_trace.mjs" "${cache}/load_trace.mjs"
ZELK_VIEWER_PROFILE_DIR="${profile_dir}" \
  node "${cache}/load_trace.mjs" "$(command -v chromium)" "${cache}/node_modules/speedscope" \
  "${ZELK_VIEWER_SCREENSHOTS:-.}" "$@"
