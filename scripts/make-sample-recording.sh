#!/usr/bin/env bash
# Makes samples/tarin346.aedat4, the recording the README's first pipeline plays: five seconds of the simulated
# TARIN346 of tests/support/usb_simulation/tarin346.scenario (events, frames, IMU samples and triggers, in real time),
# recorded by ek_output_file with Zstandard. Builds what it runs in the README's camera-less build (build-sim) first.
#
#   scripts/make-sample-recording.sh [build dir]   (another build made with -DEK_USB_SIMULATION=ON, already built)
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ $# -gt 0 ]; then
  build="$EK_ROOT/$1"
else
  build="$EK_ROOT/build-sim"
  ek_configure build-sim -DCMAKE_BUILD_TYPE=Release -DEK_BUILD_TESTS=OFF -DEK_USB_SIMULATION=ON > /dev/null
  ek_build build-sim ek-runtime ek-control ek_tarin ek_output_file
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
control=(env HOME="$work/home" "$build/bin/ek-control")

ek_start_runtime "$work/runtime.out" env -u EK_MODULES_PATH HOME="$work/home" \
  EK_USB_SCENARIO="$EK_ROOT/tests/support/usb_simulation/tarin346.scenario" "$build/bin/ek-runtime"
if [ -z "$EK_RUNTIME_PORT" ]; then
  echo "ek-runtime did not get ready:" >&2
  cat "$work/runtime.out" >&2
  kill "$EK_RUNTIME_PID" 2> /dev/null || true
  exit 1
fi

# The recorder stops itself after 5000 ms of recording.
"${control[@]}" -p "$EK_RUNTIME_PORT" << EOF_COMMANDS
add_module camera ek_tarin
add_module rec ek_output_file
put /mainloop/rec/ directory $work/recordings
put /mainloop/rec/ prefix tarin346
put /mainloop/rec/ compression ZSTD
put /mainloop/rec/ timeout 5000
put /mainloop/rec/inputs/output0/ from camera[events]
put /mainloop/rec/inputs/output1/ from camera[frames]
put /mainloop/rec/inputs/output2/ from camera[imu]
put /mainloop/rec/inputs/output3/ from camera[triggers]
put /mainloop/camera/ running true
put /mainloop/rec/ running true
EOF_COMMANDS

get() {
  "${control[@]}" -p "$EK_RUNTIME_PORT" -s get "$@"
}
# The file is complete once the recorder, having written, has stopped.
recorded=0
for _ in $(seq 1 1200); do
  if [ "$(get /mainloop/rec/ running)" = "false" ] && [ "$(get /mainloop/rec/ writtenPacketsNumber)" != "0" ]; then
    recorded=1
    break
  fi
  sleep 0.1
done
ek_stop_runtime "${control[@]}" || true
if [ "$recorded" -eq 0 ]; then
  echo "The recorder did not record and stop within two minutes; the runtime's output:" >&2
  cat "$work/runtime.out" >&2
  exit 1
fi

mkdir -p "$EK_ROOT/samples"
mv "$work"/recordings/tarin346-*.aedat4 "$EK_ROOT/samples/tarin346.aedat4"
ls -l "$EK_ROOT/samples/tarin346.aedat4"
