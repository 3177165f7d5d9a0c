#!/usr/bin/env bash
# Runs the ASan test suite on a deliberately loaded machine, to show that no test depends on how fast the machine
# is. Not part of CI: it takes several times as long as a normal run.
#
#   scripts/loaded-test.sh [--runs N] [--two-cores | --cores A,B] [--tests REGEX]
#
# Default: a busy loop on every core while ctest runs twice as many tests at once as there are cores, N times in a
# row (3 by default). --two-cores: the build and the tests are restricted to cores 0 and 1 (taskset), with a busy
# loop on each of them; --cores A,B does the same on cores A and B (so that clones can run side by side, each on two
# cores of its own). --tests runs only the tests whose names match (ctest -R). Builds build-asan first (as
# scripts/test.sh does). Stops at the first failing run.
set -euo pipefail
source "$(dirname "$0")/common.sh"

runs=3
two_cores=0
pair="0,1"
select=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --two-cores) two_cores=1; shift ;;
    --cores)
      [[ "${2:-}" =~ ^[0-9]+,[0-9]+$ ]] || { echo "--cores takes two core numbers, as in 2,3." >&2; exit 2; }
      two_cores=1; pair="$2"; shift 2 ;;
    --tests) select=(-R "$2"); shift 2 ;;
    *) echo "Unknown argument '$1'." >&2; exit 2 ;;
  esac
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

pin=()
cores="$(nproc)"
hog_cores=()
if [ "$two_cores" -eq 1 ]; then
  pin=(taskset -c "$pair")
  cores=2
  hog_cores=("${pair%,*}" "${pair#*,}")
  export EK_JOBS=2
else
  for ((core = 0; core < cores; core++)); do hog_cores+=("$core"); done
fi

hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  hogs=()
}
trap stop_hogs EXIT

"${pin[@]}" bash -c "source '$EK_ROOT/scripts/common.sh' && ek_configure_asan >/dev/null && ek_build build-asan"

# One busy loop per core, each pinned to its core at normal priority: the tests get about half of every core.
for core in "${hog_cores[@]}"; do
  taskset -c "$core" bash -c 'while :; do :; done' &
  hogs+=($!)
done
echo "== Busy loops on cores ${hog_cores[*]}; ctest -j $((2 * cores))"

results="$(mktemp -d)"
trap 'stop_hogs; rm -rf "$results"' EXIT
for ((run = 1; run <= runs; run++)); do
  echo "== Run $run of $runs"
  start=$(date +%s)
  status=0
  (cd "$EK_ROOT/build-asan" &&
    "${pin[@]}" ctest --output-on-failure -j $((2 * cores)) --timeout 300 "${select[@]}" \
      --output-junit "$results/run$run.xml") ||
    status=1
  bash "$EK_ROOT/scripts/test-summary.sh" "$results/run$run.xml" || status=1
  echo "Run $run: $(( $(date +%s) - start )) s, $([ "$status" -eq 0 ] && echo passed || echo FAILED)"
  if [ "$status" -ne 0 ]; then
    exit 1
  fi
done
