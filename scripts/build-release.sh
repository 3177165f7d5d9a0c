#!/usr/bin/env bash
# Builds what users build, in Release with warnings as errors: the README's camera-less build (no tests, the simulated
# USB bus; build-release-sim/) as the README gives it, and the product (build-release/), which it then installs and
# checks with scripts/check-install.sh. The two differ only in the bus (and the product's install prefix), so with
# ccache the second compiles little more than the camera sources again.
set -euo pipefail
source "$(dirname "$0")/common.sh"

status=0
echo "== README's camera-less build (Release, simulated USB bus)"
ek_configure build-release-sim -DCMAKE_BUILD_TYPE=Release -DEK_BUILD_TESTS=OFF -DEK_USB_SIMULATION=ON -DEK_WERROR=ON \
  "${EK_LLD[@]}" > /dev/null
ek_build build-release-sim || status=1

echo "== Product build (Release), installed and loaded"
ek_configure build-release -DCMAKE_BUILD_TYPE=Release -DEK_BUILD_TESTS=OFF -DEK_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX="$EK_ROOT/build-release/installed" "${EK_LLD[@]}" > /dev/null
if ek_build build-release; then
  bash "$EK_ROOT/scripts/check-install.sh" build-release || status=1
else
  status=1
fi
exit "$status"
