#!/usr/bin/env bash
# Adds up JUnit result files (CTest's and GoogleTest's XML reports) and prints what ran, as the last line:
#   Tests: N passed, N failed, N skipped
# Exits non-zero when a file is missing or holds no results, or when a test failed.
set -euo pipefail

ran=0 failed=0 skipped=0
for file in "$@"; do
  if ! grep -q '<testsuite ' "$file" 2>/dev/null; then
    echo "No test results in '$file'." >&2
    exit 1
  fi
  # Every <testsuite> element counts its own tests (GoogleTest writes one per test suite, CTest one in all).
  while read -r tests failures errors skips disabled; do
    ran=$((ran + tests))
    failed=$((failed + failures + errors))
    skipped=$((skipped + skips + disabled))
  done < <(tr '\n\t' '  ' <"$file" | grep -o '<testsuite [^>]*>' | awk '{
      split("tests failures errors skipped disabled", keys, " ");
      line = "";
      for (i = 1; i <= 5; i++) {
        value = 0;
        if (match($0, " " keys[i] "=\"[0-9]+\"")) { value = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", value) }
        line = line value " ";
      }
      print line
    }')
done

passed=$((ran - failed - skipped))
echo "$ran tests, $((passed + failed)) ran."
echo "Tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
