#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests and tools need, and nothing
# that is already there. Safe to run any number of times.
set -euo pipefail

PACKAGES=(
  g++ gcc make cmake ninja-build git pkg-config
  capnproto libcapnp-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  clang-16 libclang-rt-16-dev
  libxml2-utils librsvg2-bin
  clang-format
  # The Debian package: man pages from the programs' help, the dependencies
  # dpkg-shlibdeps finds (it needs file), man for the package's check, and
  # ccache, through which the package's build reuses the main job's objects.
  help2man dpkg-dev file man-db ccache
  # ps, with which CI ends whatever a test stage let escape.
  procps
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "installing: ${missing[*]}"
# A fresh machine's package index may be empty.
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
