# Shared by the set-up scripts: where builds go and how they are configured.
EK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
EK_JOBS="${EK_JOBS:-$(nproc)}"
# ccache hashes paths inside the checkout relative to it, so that builds of the same configuration in different
# folders or checkouts share their entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$EK_ROOT}"

# ek_configure <build dir> <cmake args...>
ek_configure() {
  local dir="$1"; shift
  cmake -S "$EK_ROOT" -B "$EK_ROOT/$dir" -G Ninja "$@"
}

# ek_build <build dir> [targets...]
ek_build() {
  local dir="$1"; shift
  if [ $# -gt 0 ]; then
    cmake --build "$EK_ROOT/$dir" -j "$EK_JOBS" --target "$@"
  else
    cmake --build "$EK_ROOT/$dir" -j "$EK_JOBS"
  fi
}

# LLVM's linker takes half the time of the default one.
EK_LLD=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
# Clang with its own version of that linker, which packs the shared objects' relocations
# (cmake/EkCompilerOptions.cmake): the test build and the fuzz build.
EK_CLANG=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 "${EK_LLD[@]//=lld/=lld-16}")

# The test build: everything, with AddressSanitizer and UndefinedBehaviorSanitizer and the simulated USB bus that the
# camera tests run on. Clang compiles it in less than half the time GCC takes with the sanitizers, and checks the lock
# rules of libeksdk, the runtime and the modules as it goes (ek_check_lock_rules); the Release and ThreadSanitizer
# builds keep GCC. The sanitizers' reports need only line tables and function names (-g1): full debug information
# would cost a fifth of the compile time of every file.
ek_configure_asan() {
  ek_configure build-asan "${EK_CLANG[@]}" -DCMAKE_BUILD_TYPE=Debug -DEK_SANITIZE=address,undefined \
    -DEK_USB_SIMULATION=ON -DEK_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
}

# ek_start_runtime <output file> <command...>: runs the command (ek-runtime, possibly behind `env`) with "-p 0" in the
# background, its output into the file. Sets EK_RUNTIME_PID, and EK_RUNTIME_PORT to the free port the system gave its
# configuration server once it is ready (empty when the runtime ended first or was not ready within a minute).
ek_start_runtime() {
  local output="$1"
  shift
  # The file exists before the first look into it: the background command opens it only once it is scheduled.
  : > "$output"
  "$@" -p 0 >> "$output" 2>&1 &
  EK_RUNTIME_PID=$!
  EK_RUNTIME_PORT=""
  for _ in $(seq 1 600); do
    EK_RUNTIME_PORT="$(sed -n 's/.*Configuration server service ready on 127\.0\.0\.1:\([0-9]*\)\..*/\1/p' "$output")"
    if [ -n "$EK_RUNTIME_PORT" ] || ! kill -0 "$EK_RUNTIME_PID" 2> /dev/null; then
      break
    fi
    sleep 0.1
  done
}

# ek_stop_runtime <ek-control command...>: shuts the runtime of ek_start_runtime down through its configuration server
# and waits for it; a runtime still there after a minute is killed. Fails when it did not end by itself with status 0.
ek_stop_runtime() {
  "$@" -p "$EK_RUNTIME_PORT" -s put /system/ running false > /dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$EK_RUNTIME_PID" 2> /dev/null || break
    sleep 0.1
  done
  if kill -0 "$EK_RUNTIME_PID" 2> /dev/null; then
    echo "ek-runtime did not shut down within a minute; killed." >&2
    kill "$EK_RUNTIME_PID"
    wait "$EK_RUNTIME_PID" || true
    return 1
  fi
  wait "$EK_RUNTIME_PID"
}
