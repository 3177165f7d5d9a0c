#!/usr/bin/env bash
# Makes samples/edge_noise.aedat4, the recording the noise filters' pages try their examples on: an edge crossing a
# 64 × 48 array, a hot pixel and scattered noise (tests/support/edge_noise_sample.hpp), written with Zstandard by the
# recording code's own writer. The same file every time; the sample tests check it against the events it is made of.
# Builds what it runs in the test build (build-asan, scripts/common.sh) first.
#
#   scripts/make-noise-sample.sh [build dir]   (another build with the tests, configured already)
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ $# -gt 0 ]; then
  build="$1"
else
  build=build-asan
  [ -f "$EK_ROOT/$build/build.ninja" ] || ek_configure_asan > /dev/null
fi
ek_build "$build" make_edge_noise_sample

mkdir -p "$EK_ROOT/samples"
"$EK_ROOT/$build/bin/make_edge_noise_sample" "$EK_ROOT/samples/edge_noise.aedat4"
ls -l "$EK_ROOT/samples/edge_noise.aedat4"
