#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Safe to run again; works as
# root or through sudo.
#   scripts/install-deps.sh          building, the simulated robot, and every test
#   scripts/install-deps.sh --demo   building and the simulated robot only (scripts/demo.sh)
set -euo pipefail

# Building every program, the models and the launcher, and configuring the tests.
BUILD=(
  build-essential cmake pkg-config
  libopenni-dev
  libusb-1.0-0-dev
  qt6-base-dev
  zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev
  nlohmann-json3-dev
  util-linux procps
  # Manual pages made from each program's --help at build time.
  help2man
)
# The tests' tools and the real readers of what users open: pages, point clouds,
# manual pages, packages.
TEST=(
  clang libclang-rt-14-dev
  debootstrap lintian dpkg-dev fakeroot debhelper
  tmux
  # Holds a program at a chosen system call, so that a test can land a signal there.
  strace
  # The locale sources from which a test makes a decimal-comma locale of its own.
  locales
  chromium fonts-dejavu-core
  pcl-tools
  man-db groff-base
)
# The fleet's servers, which the tests start themselves on 127.0.0.1: installed
# with their services kept disabled and stopped (see install_servers).
SERVERS=(prometheus prometheus-node-exporter prometheus-alertmanager)

case "${1:-}" in
--demo) WANTED=("${BUILD[@]}"); SERVERS=() ;;
"") WANTED=("${BUILD[@]}" "${TEST[@]}") ;;
*) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${WANTED[@]}")
mapfile -t servers < <(missing_of "${SERVERS[@]}")
if [ ${#missing[@]} -eq 0 ] && [ ${#servers[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
# No recommends: libopenni-dev would otherwise pull in a hardware sensor module.
if [ ${#missing[@]} -gt 0 ]; then
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian starts and enables each server's service on install, listening on every
# address (:9090, :9093, :9094, :9100). The tests need only the programs: a
# policy-rc.d keeps the services from starting during the install, and where
# systemd runs they are disabled and stopped afterwards. Only the servers
# installed here are touched: a machine's own Prometheus is left as it is.
install_servers() {
  local policy=/usr/sbin/policy-rc.d placed=no
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts while it installs the servers.\nexit 101\n' |
      "${SUDO[@]}" tee "$policy" >/dev/null
    "${SUDO[@]}" chmod 755 "$policy"
    placed=yes
    # Never left behind: it would keep every later service from starting.
    trap '"${SUDO[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  local status=0
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${servers[@]}" || status=$?
  if [ $placed = yes ]; then
    "${SUDO[@]}" rm -f "$policy"
    trap - EXIT
  fi
  [ $status -eq 0 ] || return $status
  if [ -d /run/systemd/system ]; then
    local p
    for p in "${servers[@]}"; do
      "${SUDO[@]}" systemctl disable --now "$p.service" >/dev/null 2>&1 || true
    done
  fi
}
if [ ${#servers[@]} -gt 0 ]; then
  install_servers
fi
