#!/usr/bin/env bash
# Installs the dependencies, builds the concurrency stress tests with ThreadSanitizer and runs them, then builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; beside all that it builds what
# users build in Release and checks its installation (scripts/build-release.sh). Warnings are errors, the sources
# must be laid out as clang-format does, and Clang, which compiles the test build, checks the lock rules of libeksdk,
# the runtime and the modules as it compiles them. The last line counts the tests of both test runs: "Tests: N passed,
# N failed, N skipped".
set -euo pipefail
source "$(dirname "$0")/common.sh"

bash "$EK_ROOT/scripts/install-deps.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# Most tests wait on other processes, sockets or module threads: twice as many at once as build jobs keeps the
# cores busy.
EK_TEST_JOBS="${EK_TEST_JOBS:-$((2 * EK_JOBS))}"

results="$(mktemp -d)"
release_pid=""
stop_release() {
  if [ -n "$release_pid" ] && kill -0 "$release_pid" 2> /dev/null; then
    kill -- -"$release_pid" 2> /dev/null || kill "$release_pid"
  fi
  rm -rf "$results"
}
trap stop_release EXIT
status=0

# The Release builds run beside everything else at the lowest priority, in a process group of their own: they take
# the time the other steps leave the cores (configuring, linking, tests waiting on processes and sockets) and take
# none from them; the tests do not depend on how fast the machine is. Their output follows at the end.
set -m
nice -n 19 bash "$EK_ROOT/scripts/build-release.sh" > "$results/release.log" 2>&1 &
release_pid=$!
set +m

echo "== Layout of the sources (clang-format)"
bash "$EK_ROOT/scripts/check-format.sh" || status=1

echo "== ThreadSanitizer build of the stress tests"
ek_configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEK_SANITIZE=thread -DEK_BUILD_BENCHMARKS=OFF -DEK_WERROR=ON \
  -DEK_USB_SIMULATION=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${EK_LLD[@]}"
stress_targets=(stress_tests runtime_stress_tests playback_stress_tests tarin_stress_tests orlith_stress_tests quarl_stress_tests
  pelgrin_stress_tests pelgrin_m_stress_tests)
ek_build build-tsan "${stress_targets[@]}"
# The stress programs are independent: they run side by side.
pids=()
for t in "${stress_targets[@]}"; do
  # TSan needs a non-randomised address layout on kernels with many mmap random bits.
  setarch "$(uname -m)" -R "$EK_ROOT/build-tsan/bin/$t" --gtest_output="xml:$results/$t.xml" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build of everything, with the lock rules checked"
ek_configure_asan
ek_build build-asan

(cd "$EK_ROOT/build-asan" &&
  ctest --output-on-failure -j "$EK_TEST_JOBS" --timeout 300 --output-junit "$results/ctest.xml") || status=1

echo "== Release builds of what users build (started at the beginning)"
release_status=0
wait "$release_pid" || release_status=1
release_pid=""
cat "$results/release.log"
[ "$release_status" -eq 0 ] || status=1

bash "$EK_ROOT/scripts/test-summary.sh" "$results"/*.xml || status=1
exit "$status"
