#!/usr/bin/env bash
# Fails, listing the files, when a C++ file of the sources differs from what
# clang-format makes of it (.clang-format). The files are git's list in a
# checkout, and every .cc and .h outside build/ in a source tarball; with
# --list, the script lists them, one a line, and checks nothing. To reformat:
#   git ls-files '*.cc' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

# NUL-separated paths of the C++ sources.
cpp_sources() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    git ls-files -z '*.cc' '*.h'
  else
    find . -path ./build -prune -o -type f \( -name '*.cc' -o -name '*.h' \) -printf '%P\0' | LC_ALL=C sort -z
  fi
}

if [ "${1:-}" = --list ]; then
  cpp_sources | tr '\0' '\n'
  exit 0
fi

checked=0
unformatted=()
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done < <(cpp_sources)

if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted as .clang-format says (run clang-format -i on them):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
if [ "$checked" -eq 0 ]; then
  echo "no C++ file found to check" >&2
  exit 1
fi
echo "all $checked C++ files formatted"
