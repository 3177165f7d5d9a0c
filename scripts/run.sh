#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs ek-runtime on its default
# configuration. Arguments are passed on to ek-runtime.
set -euo pipefail
source "$(dirname "$0")/common.sh"

bash "$EK_ROOT/scripts/install-deps.sh"
ek_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEK_BUILD_TESTS=OFF
ek_build build

runtime="$EK_ROOT/build/bin/ek-runtime"
if [ -x "$runtime" ]; then
  exec "$runtime" "$@"
fi
echo "Everything is built (libeksdk in build/lib); ek-runtime is not part of the project yet."
