#!/usr/bin/env bash
# Installs the dependencies, builds what it runs (ek-runtime, ek-control and the modules, in a release build without
# the tests and benchmarks) and runs ek-runtime. Arguments are passed on to ek-runtime; `--help` (or `-h`) prints this
# script's use and ek-runtime's options at once, without installing or building anything, and exits 0.
set -euo pipefail
source "$(dirname "$0")/common.sh"

runtime="$EK_ROOT/build/bin/ek-runtime"

for argument in "$@"; do
  if [ "$argument" = "--help" ] || [ "$argument" = "-h" ]; then
    echo "Usage: ./scripts/run.sh [ek-runtime options]"
    echo "Installs the dependencies, builds ek-runtime, ek-control and the modules in build/ (Release) and runs"
    echo "ek-runtime in the foreground until Ctrl-C; the options are passed on to it."
    echo
    if [ -x "$runtime" ]; then
      # ek-runtime's own help ends with status 1, as a mistake on its command line does.
      "$runtime" --help || true
    else
      echo "ek-runtime's options are listed here once it is built: run ./scripts/run.sh once."
    fi
    exit 0
  fi
done

bash "$EK_ROOT/scripts/install-deps.sh"
ek_configure build -DCMAKE_BUILD_TYPE=Release -DEK_BUILD_TESTS=OFF -DEK_BUILD_BENCHMARKS=OFF
ek_build build

# In the foreground until Ctrl-C (or SIGTERM), which shuts it down in order. Without arguments it listens on
# 127.0.0.1:4040 and logs to ~/.ek-runtime.log; `./scripts/run.sh --help` lists the options.
exec "$runtime" "$@"
