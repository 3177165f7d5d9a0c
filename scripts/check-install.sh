#!/usr/bin/env bash
# Installs a build and checks the installed tree as a user gets it: no installed module needs the simulated USB bus
# unless the build asked for it (EK_USB_SIMULATION), and a fresh ek-runtime of the installation (a home of its own,
# a free port, no EK_MODULES_PATH) finds and loads every installed module, each added through the installed ek-control.
#
#   scripts/check-install.sh <build dir>
#
# The build must be configured with a CMAKE_INSTALL_PREFIX inside its own folder (the prefix is emptied first).
set -euo pipefail
source "$(dirname "$0")/common.sh"

build="$EK_ROOT/${1:?usage: check-install.sh <build dir>}"
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
prefix="$(cache_value CMAKE_INSTALL_PREFIX)"
modules="$(cache_value EK_MODULES_INSTALL_DIR)"
case "$prefix" in
  "$build"/*) ;;
  *)
    echo "check-install.sh: the install prefix '$prefix' is not inside $build; configure it with" \
      "-DCMAKE_INSTALL_PREFIX=$build/<folder>." >&2
    exit 2
    ;;
esac

rm -rf "$prefix"
cmake --install "$build" > /dev/null

status=0
mapfile -t libraries < <(find "$modules" -maxdepth 1 -name '*.so' | sort)
if [ "${#libraries[@]}" -eq 0 ]; then
  echo "No module installed in $modules." >&2
  exit 1
fi
simulation="$(cache_value EK_USB_SIMULATION)"
if [ "$simulation" != "ON" ]; then
  for library in "${libraries[@]}"; do
    if readelf -d "$library" | grep -q 'NEEDED.*libek_usb_simulator'; then
      echo "Installed module $library needs the simulated USB bus (libek_usb_simulator)." >&2
      status=1
    fi
  done
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
control=(env HOME="$work/home" "$prefix/bin/ek-control")

ek_start_runtime "$work/runtime.out" env -u EK_MODULES_PATH -u EK_USB_SCENARIO HOME="$work/home" "$prefix/bin/ek-runtime"
if [ -z "$EK_RUNTIME_PORT" ]; then
  echo "The installed ek-runtime did not get ready:" >&2
  cat "$work/runtime.out" >&2
  kill "$EK_RUNTIME_PID" 2> /dev/null || true
  exit 1
fi

for library in "${libraries[@]}"; do
  name="$(basename "$library" .so)"
  echo "add_module m_$name $name"
done > "$work/commands.txt"
# ek-control ends with status 1 when any line of the file failed, after printing why.
if ! "${control[@]}" -p "$EK_RUNTIME_PORT" < "$work/commands.txt"; then
  echo "The installed ek-runtime did not load every installed module (see above); its output:" >&2
  cat "$work/runtime.out" >&2
  status=1
fi

if ! ek_stop_runtime "${control[@]}"; then
  echo "The installed ek-runtime did not shut down cleanly:" >&2
  tail -n 20 "$work/runtime.out" >&2
  status=1
fi

rm -rf "$prefix"
if [ "$status" -eq 0 ]; then
  bus="none needing the simulated USB bus"
  [ "$simulation" = "ON" ] && bus="with the simulated USB bus the build asked for"
  echo "Installed tree: ${#libraries[@]} modules, $bus, all loaded by a fresh ek-runtime."
fi
exit "$status"
