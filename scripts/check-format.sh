#!/usr/bin/env bash
# Fails when product code (everything but build trees and generated files) differs from what
# clang-format makes of it with the repository's .clang-format.
#   scripts/check-format.sh [files...]   (default: every tracked C and C++ source)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$EK_ROOT"

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp')
fi
[ ${#files[@]} -eq 0 ] && exit 0
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$EK_JOBS" clang-format --dry-run --Werror
