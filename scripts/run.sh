#!/usr/bin/env bash
# Installs the dependencies, builds what it runs (ek-runtime, ek-control and the modules, in a release build without
# the tests and benchmarks) and runs ek-runtime. Arguments are passed on to ek-runtime.
set -euo pipefail
source "$(dirname "$0")/common.sh"

bash "$EK_ROOT/scripts/install-deps.sh"
ek_configure build -DCMAKE_BUILD_TYPE=Release -DEK_BUILD_TESTS=OFF -DEK_BUILD_BENCHMARKS=OFF
ek_build build

# In the foreground until Ctrl-C (or SIGTERM), which shuts it down in order. Without arguments it listens on
# 127.0.0.1:4040 and logs to ~/.ek-runtime.log; `./scripts/run.sh --help` lists the options.
exec "$EK_ROOT/build/bin/ek-runtime" "$@"
