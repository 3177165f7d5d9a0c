#!/usr/bin/env bash
# Installs a build and checks the installed tree as a user gets it:
# - `cmake --install <build> --prefix <fresh folder>` writes everything under that folder (every line of the build's
#   install_manifest.txt lies inside it) and nothing into the prefix the build was configured with;
# - no installed module needs the simulated USB bus unless the build asked for it (EK_USB_SIMULATION);
# - a fresh ek-runtime of the installation (a home of its own, a free port, no EK_MODULES_PATH) finds every installed
#   module in lib/ek/modules/ beside its own bin/ and loads each, added through the installed ek-control.
#
#   scripts/check-install.sh <build dir>
#
# Configure the build with a CMAKE_INSTALL_PREFIX that does not exist (a folder inside the build, say): the check
# fails when the installation creates it.
set -euo pipefail
source "$(dirname "$0")/common.sh"

build="$EK_ROOT/${1:?usage: check-install.sh <build dir>}"
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
configured="$(cache_value CMAKE_INSTALL_PREFIX)"
configured_existed=0
[ -e "$configured" ] && configured_existed=1

work="$(mktemp -d)"
prefix="$(mktemp -d "$build/install-check.XXXXXX")"
trap 'rm -rf "$work" "$prefix"' EXIT
# The runtime names its modules' files by their canonical paths.
prefix="$(cd "$prefix" && pwd -P)"
manifest="$build/install_manifest.txt"
rm -f "$manifest"
cmake --install "$build" --prefix "$prefix" > /dev/null

status=0
if [ ! -s "$manifest" ]; then
  echo "The installation wrote no $manifest." >&2
  exit 1
fi
outside="$(awk -v inside="$prefix/" 'index($0, inside) != 1' "$manifest")"
if [ -n "$outside" ]; then
  echo "Installed with --prefix $prefix, but these files went elsewhere:" >&2
  echo "$outside" >&2
  status=1
fi
if [ "$configured_existed" -eq 0 ] && [ -e "$configured" ]; then
  echo "Installed with --prefix $prefix, but the configured prefix $configured was written to." >&2
  status=1
fi

# Where the installed ek-runtime looks for them: ../lib/ek/modules from its own folder.
modules="$prefix/lib/ek/modules"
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
# Each taken from the installation, not from another folder that holds a module of the same name.
for library in "${libraries[@]}"; do
  echo "get /system/modules/$(basename "$library" .so)/ path"
done > "$work/paths.txt"
if ! "${control[@]}" -p "$EK_RUNTIME_PORT" < "$work/paths.txt" > "$work/found.txt" ||
  ! diff <(printf '%s\n' "${libraries[@]}") "$work/found.txt" > "$work/paths.diff"; then
  echo "The installed ek-runtime did not take every module from $modules (< expected, > taken):" >&2
  cat "$work/paths.diff" >&2
  status=1
fi

if ! ek_stop_runtime "${control[@]}"; then
  echo "The installed ek-runtime did not shut down cleanly:" >&2
  tail -n 20 "$work/runtime.out" >&2
  status=1
fi

if [ "$status" -eq 0 ]; then
  bus="none needing the simulated USB bus"
  [ "$simulation" = "ON" ] && bus="with the simulated USB bus the build asked for"
  echo "Installed tree: all under the --prefix given, ${#libraries[@]} modules, $bus, all loaded by a fresh" \
    "ek-runtime from lib/ek/modules/ beside its bin/."
fi
exit "$status"
