#!/usr/bin/env bash
# Installs the Debian package that `cmake --workflow --preset package` made,
# as a card host would (apt-get install ./PACKAGE.deb), and runs it from the
# installed paths: both programs' --version, the copyright file, the man
# pages, the listing's source paths, and all twenty scenarios against the
# installed emulated card.
#
#   scripts/check-package.sh [PACKAGE.deb]    (default: the one in build/package)
#
# The install goes into a throwaway copy of this machine, so that the script
# leaves nothing behind and a hardware-e2e already installed stays as it was:
# in a private mount namespace, an overlay whose lower layer is / and whose
# upper layer is a tmpfs, entered with chroot. apt-get resolves the package's
# dependencies against the packages installed here and writes only into the
# tmpfs, which goes away with the namespace. The host's /run is bound in, so
# that the installed suite locks the host's card lock file, as any other
# suite on this host does. Needs root (sudo when not root) and util-linux's
# unshare.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
  package=$1
else
  shopt -s nullglob
  packages=(build/package/*.deb)
  if [ ${#packages[@]} -ne 1 ]; then
    echo "check-package.sh: expected one .deb in build/package, found ${#packages[@]}" >&2
    exit 1
  fi
  package=${packages[0]}
fi
package=$(realpath "$package")

# What --version must print: the version set in project(), and the revision
# the build found (none from a source tarball).
version=$(sed -n 's/^project(zelk_stack VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
# The build's own rule (cmake/ZelkRevision.cmake) says which revision that is.
revision_dir=$(mktemp -d)
printf '@ZELK_REVISION@' >"$revision_dir/template"
cmake -DSOURCE_DIR="$PWD" -DTEMPLATE="$revision_dir/template" -DOUTPUT="$revision_dir/revision" \
  -P cmake/ZelkRevision.cmake
revision=$(cat "$revision_dir/revision")
rm -r "$revision_dir"
expected_version() {
  printf '%s %s\n' "$1" "$version"
  if [ -n "$revision" ]; then printf 'revision %s\n' "$revision"; fi
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

scratch=$(mktemp -d)
trap 'rmdir "$scratch"' EXIT

# Everything below runs in the private mount namespace: its mounts, and the
# overlay's tmpfs with all that apt-get wrote, end with it.
"${sudo_cmd[@]}" unshare --mount --propagation private bash -euo pipefail -s -- \
  "$scratch" "$package" "$(expected_version hardware_e2e)" "$(expected_version zelk-profile)" <<'IN_NAMESPACE'
scratch=$1
package=$2
expected_suite_version=$3
expected_tool_version=$4

mount -t tmpfs package-check "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay package-check -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
root=$scratch/root
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --bind /run "$root/run"
in_root() { chroot "$root" env TMPDIR=/tmp "$@"; }

echo "---- apt-get install ./$(basename "$package")"
cp "$package" "$root/tmp/"
# A man-db index rebuild would take longer than the whole check; man finds
# the page without it.
echo 'man-db man-db/auto-update boolean false' | in_root debconf-set-selections
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "/tmp/$(basename "$package")" | grep -E '^(Unpacking|Setting up) ' || true
in_root dpkg-query -W -f='${Status}\n' hardware-e2e | grep -qx 'install ok installed'

echo "---- --version"
check_version() {
  local program=$1 expected=$2 actual
  actual=$(in_root "$program" --version)
  if [ "$actual" != "$expected" ]; then
    printf '%s --version printed:\n%s\nexpected:\n%s\n' "$program" "$actual" "$expected" >&2
    exit 1
  fi
  printf '%s\n' "$actual"
}
check_version /usr/bin/hardware_e2e "$expected_suite_version"
check_version /usr/bin/zelk-profile "$expected_tool_version"

echo "---- copyright"
# Where Debian's policy puts it, in the machine-readable format, and the package's own.
copyright=/usr/share/doc/hardware-e2e/copyright
in_root dpkg-query -L hardware-e2e | grep -qx "$copyright"
if ! head -n 1 "$root$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'; then
  echo "$copyright is not in the machine-readable copyright format" >&2
  exit 1
fi
echo "$copyright"

echo "---- man pages"
for page in hardware_e2e zelk-profile; do
  if ! in_root man -w "$page" | grep -qx "/usr/share/man/man1/$page.1.gz"; then
    echo "man does not find $page(1)" >&2
    exit 1
  fi
  in_root man -P cat "$page" 2>/dev/null | sed -n '4p'
done

echo "---- source paths"
# The listing names each scenario's source relative to the workspace root,
# however the build compiled it (ccache hands the compiler relative paths).
listed=$(in_root /usr/bin/hardware_e2e --list --format json all_tile_reduction_works)
if ! grep -q '"source_path":"crates/zelk-runtime/src/suite/scenarios.cc"' <<<"$listed"; then
  printf 'the listing names another source path:\n%s\n' "$listed" >&2
  exit 1
fi
echo "crates/zelk-runtime/src/suite/scenarios.cc"

echo "---- the cards' state folder"
# Made by the package, writable by every user of the host, and used: a card
# marked by hand shows in the status.
state_dir=/var/lib/hardware-e2e
mode=$(stat -c %a "$root$state_dir")
if [ "$mode" != 777 ]; then
  echo "$state_dir has mode $mode, expected 777" >&2
  exit 1
fi
in_root /usr/bin/hardware_e2e --mark-unhealthy 3 --reason 'package check'
in_root /usr/bin/hardware_e2e --card-status --cards 3

echo "---- the installed suite against the installed emulated card"
in_root /usr/bin/hardware_e2e --format terse
IN_NAMESPACE
