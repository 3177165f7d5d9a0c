#!/usr/bin/env bash
# Adds up JUnit result files (CTest's and GoogleTest's XML reports) and prints what ran, as the last line:
#   Tests: N passed, N failed, N skipped
# Before it, each failed test is named with the end of its output (what CTest kept of it), so that the end of a long
# log says which test failed and why.
# Exits non-zero when a file is missing or holds no results, or when a test failed.
set -euo pipefail

# One record per <testcase>: a test failed when its record holds a <failure> or an <error>.
failures_of() {
  awk 'BEGIN { RS = "<testcase " }
    NR > 1 && /<(failure|error)[ >\/]/ {
      name = ""; suite = "";
      if (match($0, /^name="[^"]*"/)) name = substr($0, RSTART + 6, RLENGTH - 7);
      if (match($0, / classname="[^"]*"/)) suite = substr($0, RSTART + 12, RLENGTH - 13);
      print "== Failed: " ((suite == "" || suite == name) ? name : suite "." name);
      out = "";
      if (match($0, /<system-out>/)) {
        out = substr($0, RSTART + 12);
        sub(/<\/system-out>.*/, "", out);
      } else if (match($0, /<!\[CDATA\[/)) {
        out = substr($0, RSTART + 9);
        sub(/\]\]>.*/, "", out);
      }
      if (out != "") {
        gsub(/&lt;/, "<", out); gsub(/&gt;/, ">", out); gsub(/&quot;/, "\"", out); gsub(/&amp;/, "\\&", out);
        lines = split(out, line, "\n");
        for (i = (lines > 40 ? lines - 40 : 1); i <= lines; i++) if (line[i] != "") print "   " line[i];
      }
    }' "$1"
}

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
  failures_of "$file"
done

passed=$((ran - failed - skipped))
echo "$ran tests, $((passed + failed)) ran."
echo "Tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
