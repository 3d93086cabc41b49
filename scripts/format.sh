#!/usr/bin/env bash
# clang-format over every C++ file the project tracks: "check" fails on a difference, "fix" rewrites.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' 2>/dev/null; git ls-files --others --exclude-standard '*.cpp' '*.h' '*.cc' 2>/dev/null)
[ ${#files[@]} -eq 0 ] && exit 0
if [ "${1:-check}" = fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
