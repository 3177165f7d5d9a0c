#!/usr/bin/env bash
# Builds what users build, in Release with warnings as errors: the README's camera-less build (no tests, the simulated
# USB bus; build-release-sim/) as the README gives it, which it then installs and checks with scripts/check-install.sh.
# The product build of scripts/run.sh compiles the same sources without the bus: that none of its modules links the
# bus is checked on its configuration (build-release/), which has no such target, without compiling everything again.
set -euo pipefail
source "$(dirname "$0")/common.sh"

status=0
echo "== README's camera-less build (Release, simulated USB bus), installed and loaded"
ek_configure build-release-sim -DCMAKE_BUILD_TYPE=Release -DEK_BUILD_TESTS=OFF -DEK_USB_SIMULATION=ON -DEK_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX="$EK_ROOT/build-release-sim/configured-prefix" "${EK_LLD[@]}" > /dev/null
if ek_build build-release-sim; then
  bash "$EK_ROOT/scripts/check-install.sh" build-release-sim || status=1
else
  status=1
fi

echo "== Product configuration (Release, no simulated USB bus)"
ek_configure build-release -DCMAKE_BUILD_TYPE=Release -DEK_BUILD_TESTS=OFF -DEK_WERROR=ON "${EK_LLD[@]}" > /dev/null
if grep -q 'ek_usb_simulator' "$EK_ROOT/build-release/build.ninja"; then
  echo "The product build would build or link the simulated USB bus (ek_usb_simulator in build-release/build.ninja)." >&2
  status=1
else
  echo "Product configuration: no target builds or links the simulated USB bus."
fi
exit "$status"
