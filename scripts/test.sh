#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the concurrency
# stress tests with ThreadSanitizer and runs them. Warnings are errors, and Clang checks the
# lock rules of the runtime and libeksdk (scripts/check-thread-safety.sh).
set -euo pipefail
source "$(dirname "$0")/common.sh"

bash "$EK_ROOT/scripts/install-deps.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

echo "== ThreadSanitizer build of the stress tests"
ek_configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEK_SANITIZE=thread -DEK_BUILD_BENCHMARKS=OFF -DEK_WERROR=ON
stress_targets=(stress_tests runtime_stress_tests)
ek_build build-tsan "${stress_targets[@]}"
for t in "${stress_targets[@]}"; do
  # TSan needs a non-randomised address layout on kernels with many mmap random bits.
  setarch "$(uname -m)" -R "$EK_ROOT/build-tsan/bin/$t"
done

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build of everything"
ek_configure build-asan -DCMAKE_BUILD_TYPE=Debug -DEK_SANITIZE=address,undefined -DEK_WERROR=ON
ek_build build-asan

echo "== Clang thread-safety analysis of the runtime and libeksdk"
bash "$EK_ROOT/scripts/check-thread-safety.sh" build-asan

cd "$EK_ROOT/build-asan"
ctest --output-on-failure -j "$EK_JOBS" --timeout 300
