#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Idempotent: when everything is present it prints nothing and installs nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev uuid-dev
  libplist-dev libcpp-httplib-dev libsystemd-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev
  libxcb1-dev libxcb-composite0-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev
  libxcb-ewmh-dev libxcb-icccm4-dev libxcb-res0-dev libxcb-screensaver0-dev libsystemd-dev
  libpulse-dev qt6-base-dev qt6-multimedia-dev qt6-l10n-tools
  xvfb openbox pulseaudio pulseaudio-utils dbus ffmpeg openssl
  gstreamer1.0-plugins-good gstreamer1.0-libav x11-utils x11-xserver-utils xdg-utils xdotool zip unzip libarchive-tools python3 curl
  at-spi2-core python3-pyatspi
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -q >/dev/null
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
