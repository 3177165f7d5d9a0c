# Shared by the set-up scripts: where builds go and how they are configured.
EK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
EK_JOBS="${EK_JOBS:-$(nproc)}"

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
