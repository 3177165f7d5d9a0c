#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-program-options1.81-dev libboost-filesystem1.81-dev
  libboost-nowide1.81-dev libboost-stacktrace1.81-dev libboost-system1.81-dev
  libfmt-dev flatbuffers-compiler libflatbuffers-dev libssl-dev openssl
  libopencv-dev libopencv-contrib-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libusb-1.0-0-dev libsdl2-dev liblz4-dev libzstd-dev libedit-dev libeigen3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgcc-12-dev xvfb xauth lz4 zstd libxml2-utils
  gstreamer1.0-tools
  ffmpeg
  clang-16 libclang-rt-16-dev llvm-16 lld-16 clang-format lld python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "All dependencies are installed."
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
