#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and the simulated robot need.
# Safe to run again; works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libopenni-dev
  libusb-1.0-0-dev
  qt6-base-dev
  zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev
  nlohmann-json3-dev
  clang libclang-rt-14-dev
  debootstrap lintian dpkg-dev fakeroot debhelper
  tmux util-linux procps
  # Holds a program at a chosen system call, so that a test can land a signal there.
  strace
  # Real readers of what users open: pages, metrics, point clouds, manual pages.
  chromium fonts-dejavu-core
  prometheus prometheus-node-exporter
  pcl-tools
  man-db groff-base
  # Manual pages made from each program's --help at build time.
  help2man
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
# No recommends: libopenni-dev would otherwise pull in a hardware sensor module.
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
