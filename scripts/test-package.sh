#!/usr/bin/env bash
# Installs the freshly built packages with apt into a fresh Debian 12 root (their
# dependencies come from the archive) and uses them as the robot's operator, a
# user in the groups talvorn and dialout: the installed simulated robot end to
# end, the installed check-up reading its installed settings, a program built
# against robot-checkup-dev; then remove keeps an edited setting, purge drops it.
#   scripts/test-package.sh [DEBDIR]   (default: scripts/package.sh builds them)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. packaging/debian-root.sh

scripts/install-deps.sh
debdir=${1:-$top/build-package/debs}
if [ $# -eq 0 ]; then
    scripts/package.sh "$debdir"
fi
debdir=$(cd "$debdir" && pwd)
arch=$(dpkg --print-architecture)
compgen -G "$debdir/robot-checkup*_$arch.deb" >/dev/null || { echo "no $arch packages in $debdir" >&2; exit 1; }

mkdir -p build-package/roots
root=$(mktemp -d "$top/build-package/roots/package.XXXXXX")
chmod 755 "$root"
trap 'root_remove "$root"' EXIT
trap 'exit 130' INT TERM

step() { echo "== $* ($(date +%T))"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
as_root() { root_run "$root" root "$@"; }
as_operator() { root_run "$root" op "$@"; }

step "fresh Debian root ($arch)"
root_create "$arch" "$root"

step "apt-get install of the packages"
mkdir -p "$root/tmp/debs"
cp "$debdir"/robot-checkup*_"$arch".deb "$root/tmp/debs/"
# No recommends: libopenni0's would bring a hardware sensor module.
as_root sh -c 'export DEBIAN_FRONTEND=noninteractive
    { apt-get update -q && apt-get install -y -q --no-install-recommends /tmp/debs/*.deb cmake g++ make; } >/tmp/apt.log 2>&1 ||
    { tail -30 /tmp/apt.log; exit 1; }'
as_root adduser --quiet --disabled-password --gecos "" op
as_root adduser --quiet op talvorn
as_root adduser --quiet op dialout

step "udev rule"
rule=$root/lib/udev/rules.d/40-robot-checkup.rules
[ -f "$rule" ] || fail "no udev rule at ${rule#"$root"}"
grep -qx 'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="045e", ATTR{idProduct}=="02b0", GROUP:="talvorn", MODE:="0660"' "$rule" ||
    fail "udev rule for 045e:02b0 not as expected"
[ "$(grep -cv '^#' "$rule")" -eq 1 ] || fail "udev rule file has more than its one rule"
as_root getent group talvorn >/dev/null || fail "no group talvorn"

step "simulated robot, installed, as the operator"
as_operator sh -c 'cd && talvorn-sim-robot --unattended --workspace sim </dev/null >sim.out 2>sim.err
    echo $? >sim.status' </dev/null
home=$root/home/op
[ "$(cat "$home/sim.status")" = 0 ] || { cat "$home/sim.err"; fail "talvorn-sim-robot exited $(cat "$home/sim.status")"; }

tabs() {
    local stops=$((${#1} / 8))
    [ $stops -gt 8 ] && return 0
    printf '\t%.0s' $(seq $((9 - stops)))
}
ok() { printf '%s%s\033[1;32m[OK]\033[0m\n' "$1" "$(tabs "$1")"; }
acknowledged() {
    printf '%s%s\033[1;31m[ERROR]\033[0m\n' "$1" "$(tabs "$1")"
    printf '\033[s\033[0;34m \t\tPress the robot button to ignore the error\033[0m \033[u\033[K'
}
# disk_line FIGURE VERDICT: the free space moves with other work on this machine, so the
# figure is taken from the run; the verdict must fit it (at 32.0 either may, as it is rounded).
disk_line() {
    if [ "$2" = error ]; then
        acknowledged "Not enough space on disk (${1}Go)"
    else
        ok "Available space on disk: ${1}Go"
    fi
}
disk_figure() {
    sed -n -e 's/^Available space on disk: \([0-9.]*\)Go.*/\1/p' -e 's/^Not enough space on disk (\([0-9.]*\)Go).*/\1/p' "$1"
}
# healthy_transcript FIGURE VERDICT
healthy_transcript() {
    local ws=/home/op/sim
    printf '\033[H\033[2J\n\t\t\033[1;34m:::::::::          Talvorn          :::::::::  \033[0m \n\n'
    printf 'Load config file\nConnection to the Firmware (%s/dev/board)\n3Connection to the Lidar (%s/dev/lidar)\nConnection to the Kinect\n' "$ws" "$ws"
    ok "Hardware intialization"
    ok "Batteries [electronics] 22.80V"
    ok "Batteries [Power] 23.50V"
    ok "Push-button status"
    ok "Roll 0.012 radians"
    ok "Pitch -0.008 radians"
    ok "Set kinect tilt inclination"
    ok "Get kinect tilt inclination"
    ok "Kinect inclination 0.000"
    ok "Servomotor set speed"
    ok "Servomotor set position"
    ok "Servomotor (Pos=512)"
    ok "Enabling track's motors"
    ok "Set tracks velocity"
    ok "Left track motion (Pos=4000)"
    ok "Set tracks velocity"
    ok "Right track motion (Pos=4000)"
    ok "Stop motors"
    disk_line "$1" "$2"
    ok "Data directory creation"
    printf 'Close Lidar connection\nClose Firmware connection\nClose Kinect connection\n'
}
free=$(disk_figure "$home/sim.out")
[ -n "$free" ] || free=none
verdicts=ok
awk -v f="$free" 'BEGIN { exit !(f + 0 < 32.0) }' && verdicts=error
[ "$free" = 32.0 ] && verdicts="ok error"
matched=no
for verdict in $verdicts; do
    healthy_transcript "$free" "$verdict" >"$home/sim.expected"
    cmp -s "$home/sim.expected" "$home/sim.out" && matched=yes
done
if [ $matched = no ]; then
    diff <(cat -A "$home/sim.expected") <(cat -A "$home/sim.out") >&2 || true
    fail "transcript of the installed simulated robot"
fi

step "installed check-up from its own directory"
checkup_run() {
    as_operator sh -c 'cd /opt/talvorn/bin && ./robot_checkup' </dev/null >"$root/tmp/checkup.out" 2>&1
}
expect_config() {
    local device=$1
    grep -qxF "Connection to the Firmware ($device)" "$root/tmp/checkup.out" ||
        { cat -A "$root/tmp/checkup.out" >&2; fail "robot_checkup did not read $device from the installed settings"; }
}
# This root has no serial lines: the start-up stops at the board, after the settings were read.
checkup_run
expect_config /dev/ttyS0
as_root sed -i 's#^Firmware_device .*#Firmware_device     /dev/ttyUSB7#' /etc/opt/talvorn/talvorn.conf
checkup_run
expect_config /dev/ttyUSB7

step "program built against robot-checkup-dev"
mkdir -p "$home/drivers"
cat >"$home/drivers/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(drivers CXX)
find_package(robot_checkup CONFIG REQUIRED)
add_executable(drivers drivers.cpp)
target_link_libraries(drivers PRIVATE robot_checkup::RangeScanner robot_checkup::DepthRig)
CMAKE
cat >"$home/drivers/drivers.cpp" <<'CPP'
#include <cstdio>

#include "DepthRig.h"
#include "RangeScanner.h"

static DepthRig Camera; // two frame-sized arrays: not on the stack

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    RangeScanner Lidar;
    printf("lidar %d\n", Lidar.Open(argv[1]));
    printf("camera %d\n", Camera.Init(argv[2]));
    return 0;
}
CPP
as_root chown -R op:op /home/op/drivers
as_operator sh -c 'cd && cd drivers && cmake -S . -B build -DCMAKE_PREFIX_PATH=/opt/talvorn >build.log 2>&1 &&
    cmake --build build >>build.log 2>&1 || { cat build.log; exit 1; }'
as_operator sh -c 'cd && cd drivers && sim=/opt/talvorn/lib/talvorn-sim &&
    $sim/with-sim-openni $sim/talvorn-usb-motor-sim -- build/drivers /dev/no-lidar $sim/camera.xml' \
    </dev/null >"$root/tmp/drivers.out" 2>&1 || { cat "$root/tmp/drivers.out"; fail "program against robot-checkup-dev"; }
grep -qx 'camera 1' "$root/tmp/drivers.out" || { cat "$root/tmp/drivers.out"; fail "camera did not start through robot-checkup-dev"; }
grep -qx 'lidar 0' "$root/tmp/drivers.out" && fail "a missing range finder opened"
grep -qx 'Close Kinect connection' "$root/tmp/drivers.out" || fail "camera not closed"

step "remove keeps the edited settings, reinstall keeps them, purge removes them"
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q robot-checkup-sim robot-checkup-dev robot-checkup >/dev/null'
[ ! -e "$root/opt/talvorn/bin/robot_checkup" ] || fail "program left after remove"
grep -q '^Firmware_device     /dev/ttyUSB7$' "$root/etc/opt/talvorn/talvorn.conf" || fail "remove lost the edited settings"
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/debs/robot-checkup_*.deb >/dev/null'
grep -q '^Firmware_device     /dev/ttyUSB7$' "$root/etc/opt/talvorn/talvorn.conf" || fail "reinstall overwrote the edited settings"
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q robot-checkup >/dev/null'
[ ! -e "$root/etc/opt/talvorn" ] || fail "purge left /etc/opt/talvorn"
[ ! -e "$root/opt/talvorn/config" ] || fail "purge left /opt/talvorn/config"

step "installed packages: all checks passed"
