#!/usr/bin/env bash
# Installs the freshly built packages with apt into a fresh Debian 12 root (their
# dependencies come from the archive) and uses them as the robot's operator, a
# user in the groups talvorn and dialout: the manual pages, the first check-up
# and a capture with the shipped settings into the shipped data root, the
# history of it, the installed simulated robot end to end (the check-up, a
# capture, the history, a program built against robot-checkup-dev), the
# installed check-up reading its installed settings; the fleet host's package with
# Debian's own Prometheus and Alertmanager, its report made from gathered data
# roots; then an upgrade and a remove keep an edited setting and
# the runs, purge drops them.
#   scripts/test-package.sh [--arch ARCH] [DEBDIR]
#   (default: this machine's architecture; scripts/package.sh builds them)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. packaging/debian-root.sh

arch=$(dpkg --print-architecture)
if [ "${1:-}" = --arch ]; then
    arch=${2:?--arch needs an architecture}
    shift 2
fi
scripts/install-deps.sh
debdir=${1:-$top/build-package/debs}
if [ $# -eq 0 ]; then
    scripts/package.sh "$debdir"
fi
debdir=$(cd "$debdir" && pwd)
compgen -G "$debdir/robot-checkup*_$arch.deb" >/dev/null || { echo "no $arch packages in $debdir" >&2; exit 1; }
compgen -G "$debdir/robot-checkup-fleet_*_all.deb" >/dev/null || { echo "no robot-checkup-fleet package in $debdir" >&2; exit 1; }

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
cp "$debdir"/robot-checkup*_"$arch".deb "$debdir"/robot-checkup-fleet_*_all.deb "$root/tmp/debs/"
# No recommends: libopenni0's would bring a hardware sensor module.
as_root sh -c 'export DEBIAN_FRONTEND=noninteractive
    { apt-get update -q && apt-get install -y -q --no-install-recommends /tmp/debs/*.deb cmake g++ make man-db; } >/tmp/apt.log 2>&1 ||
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

step "manual pages, as the operator"
home=$root/home/op
for page in robot_checkup talvorn-capture talvorn-history talvorn-sim-robot; do
    as_operator sh -c "man $page" </dev/null >"$root/tmp/$page.man" 2>&1 || { cat "$root/tmp/$page.man"; fail "man $page"; }
    grep -q "^NAME" "$root/tmp/$page.man" && grep -Eq "^ *$page +- " "$root/tmp/$page.man" || fail "man $page: no NAME"
done
# The generated pages hold every option their program's --help names.
for program in talvorn-capture talvorn-history talvorn-sim-robot; do
    for option in $(as_operator "$program" --help </dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "$option" "$root/tmp/$program.man" || fail "man $program does not name $option"
    done
done
grep -q "/var/opt/talvorn/data" "$root/tmp/robot_checkup.man" || fail "man robot_checkup does not name the data root"
for doc in robot-checkup robot-checkup-dev robot-checkup-sim robot-checkup-fleet; do
    compgen -G "$root/usr/share/doc/$doc/README.md*" >/dev/null || fail "no README in /usr/share/doc/$doc"
done

step "data root, capture and history on PATH"
data=$root/var/opt/talvorn/data
# Owners by number: this machine's names for them are not the root's.
talvorn_gid=$(as_root getent group talvorn | cut -d: -f3)
op_uid=$(as_root id -u op)
[ "$(stat -c '%u:%g %a' "$data")" = "0:$talvorn_gid 2770" ] ||
    fail "data root is $(stat -c '%u:%g %a' "$data"), not root:talvorn 2770"
for program in talvorn-capture talvorn-history; do
    [ -L "$root/usr/bin/$program" ] &&
        [ "$(as_operator sh -c "readlink -f \"\$(command -v $program)\"")" = "/opt/talvorn/bin/$program" ] ||
        fail "$program not on PATH"
done
[ -x "$root/opt/talvorn/bin/robot_checkup" ] && ! as_operator sh -c 'command -v robot_checkup' >/dev/null ||
    fail "robot_checkup must stay in /opt/talvorn/bin only"

step "first check-up and a capture with the shipped settings, as the operator"
# The robot's serial lines as the shipped settings name them, root:dialout 0660 like
# real ones, in this root's private /dev; the camera through the simulated module.
as_root sh -c 'sim=/opt/talvorn/lib/talvorn-sim
    setsid "$sim/talvorn-board-sim" --link /dev/ttyS0 --auto-press-after 20 </dev/null >/tmp/board.log 2>&1 &
    board=$!
    setsid "$sim/talvorn-scanner-sim" --link /dev/ttyACM0 </dev/null >/tmp/lidar.log 2>&1 &
    lidar=$!
    trap "kill -TERM $board $lidar; wait" EXIT
    for i in $(seq 200); do [ -L /dev/ttyS0 ] && [ -L /dev/ttyACM0 ] && break; sleep 0.05; done
    for line in /dev/ttyS0 /dev/ttyACM0; do
        chgrp dialout "$(readlink -f $line)" && chmod 660 "$(readlink -f $line)"
    done
    as_op() { setpriv --reuid=op --regid=op --init-groups --reset-env sh -c "cd /opt/talvorn/bin && $1"; }
    as_op "$sim/with-sim-openni $sim/talvorn-usb-motor-sim -- ./robot_checkup" </dev/null >/tmp/first.out 2>&1
    as_op "$sim/with-sim-openni $sim/talvorn-usb-motor-sim -- talvorn-capture --frames 1 --tilt 10" \
        </dev/null >/tmp/capture.out 2>&1 || { cat /tmp/capture.out; exit 1; }' </dev/null || fail "capture from PATH"
grep -q "Data directory creation.*OK" "$root/tmp/first.out" || { cat -A "$root/tmp/first.out"; fail "first check-up"; }
records=$(find "$data" -mindepth 2 -maxdepth 2 -name checkup.json -uid "$op_uid" -gid "$talvorn_gid" | wc -l)
[ "$records" -eq 1 ] || { ls -lR "$data"; fail "the first check-up left $records records in the shipped data root"; }
compgen -G "$data/Talvorn1_*_capture/frame0001.ply" >/dev/null || { ls -lR "$data"; fail "no capture in the data root"; }
as_operator sh -c 'cd && talvorn-history /var/opt/talvorn/data --plot runs.png' </dev/null >"$root/tmp/history.out" 2>&1 ||
    { cat "$root/tmp/history.out"; fail "talvorn-history from PATH"; }
[ "$(grep -c ' robot 1 ' "$root/tmp/history.out")" -eq 1 ] || { cat "$root/tmp/history.out"; fail "history of the data root"; }
[ "$(head -c 4 "$home/runs.png" | tail -c 3)" = PNG ] || fail "talvorn-history --plot wrote no PNG"

step "simulated robot, installed, as the operator"
as_operator sh -c 'cd && talvorn-sim-robot --unattended --workspace sim </dev/null >sim.out 2>sim.err
    echo $? >sim.status' </dev/null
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

step "capture, history and a program of the operator's on the installed simulated robot"
as_operator sh -c 'cd && talvorn-sim-robot --workspace sim -- talvorn-capture --frames 3 --tilt 10 &&
    talvorn-sim-robot --workspace sim -- talvorn-history /home/op/sim/data --plot sim-runs.png' \
    </dev/null >"$root/tmp/sim-programs.out" 2>&1 || { cat "$root/tmp/sim-programs.out"; fail "programs on the simulated robot"; }
compgen -G "$home/sim/data/Talvorn7_*_capture/frame0003.ply" >/dev/null || fail "no capture in the workspace's data root"
[ "$(grep -c ' robot 7 ' "$root/tmp/sim-programs.out")" -eq 1 ] || { cat "$root/tmp/sim-programs.out"; fail "history of the workspace"; }
[ "$(head -c 4 "$home/sim-runs.png" | tail -c 3)" = PNG ] || fail "the plot is not where the operator started"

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
failed_startups=$(grep -l '"step": "Error while connecting to the FirmWare"' "$data"/*/checkup.json | wc -l)
[ "$failed_startups" -eq 2 ] || fail "the failed start-ups left $failed_startups records, not 2"

step "program built against robot-checkup-dev"
mkdir -p "$home/drivers"
cat >"$home/drivers/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(drivers CXX)
find_package(robot_checkup CONFIG REQUIRED)
add_executable(drivers drivers.cpp)
target_link_libraries(drivers PRIVATE robot_checkup::RangeScanner robot_checkup::DepthRig robot_checkup::DeviceLock)
CMAKE
cat >"$home/drivers/drivers.cpp" <<'CPP'
#include <cstdio>

#include "DepthRig.h"
#include "DeviceLock.h"
#include "RangeScanner.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    DeviceLock Devices;
    printf("lock %d\n", Devices.Take(argv[1]));
    DepthRig Camera;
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
grep -qx 'lidar -1' "$root/tmp/drivers.out" || { cat "$root/tmp/drivers.out"; fail "a missing range finder did not fail to open"; }
grep -qx 'Close Kinect connection' "$root/tmp/drivers.out" || fail "camera not closed"
as_operator sh -c 'cd && talvorn-sim-robot --workspace sim -- drivers/build/drivers /home/op/sim/dev/lidar \
    /opt/talvorn/lib/talvorn-sim/camera.xml' </dev/null >"$root/tmp/drivers.out" 2>&1 &&
    grep -qx 'lock 1' "$root/tmp/drivers.out" && grep -qx 'lidar 1' "$root/tmp/drivers.out" &&
    grep -qx 'camera 1' "$root/tmp/drivers.out" ||
    { cat "$root/tmp/drivers.out"; fail "program against robot-checkup-dev on the simulated robot"; }

step "fleet host: the rules in Debian's Prometheus, the examples, the report from gathered roots"
# In this root no service starts: the servers are installed for their checkers.
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends prometheus prometheus-alertmanager \
    >/tmp/apt-fleet.log 2>&1' || { tail -30 "$root/tmp/apt-fleet.log"; fail "install of prometheus and prometheus-alertmanager"; }
shipped=/etc/prometheus/talvorn-checkup.rules.yml
examples=/usr/share/doc/robot-checkup-fleet/examples
[ -f "$root$shipped" ] || fail "no rules at $shipped"
grep -qx "$shipped" "$root/var/lib/dpkg/info/robot-checkup-fleet.conffiles" || fail "$shipped is not a conffile"
as_root promtool check rules "$shipped" >"$root/tmp/fleet.out" 2>&1 || { cat "$root/tmp/fleet.out"; fail "promtool check rules"; }
# The one line a site adds to Debian's own prometheus.yml, under its rule_files.
grep -qx 'rule_files:' "$root/etc/prometheus/prometheus.yml" || fail "Debian's prometheus.yml has no rule_files: line"
as_root sed -i "/^rule_files:/a\\  - $shipped" /etc/prometheus/prometheus.yml
as_root promtool check config /etc/prometheus/prometheus.yml >"$root/tmp/fleet.out" 2>&1 &&
    grep -q 'SUCCESS: [1-9][0-9]* rules found' "$root/tmp/fleet.out" || { cat "$root/tmp/fleet.out"; fail "promtool check config with the rules"; }
as_root sh -c "mkdir -p /etc/prometheus/talvorn-robots && cp $examples/talvorn-robots.example.yml /etc/prometheus/talvorn-robots/site.yml"
as_root promtool check config "$examples/prometheus-talvorn.example.yml" >"$root/tmp/fleet.out" 2>&1 ||
    { cat "$root/tmp/fleet.out"; fail "promtool check config of the scrape example"; }
as_root amtool check-config "$examples/alertmanager-talvorn.example.yml" >"$root/tmp/fleet.out" 2>&1 ||
    { cat "$root/tmp/fleet.out"; fail "amtool check-config of the route example"; }
for unit in talvorn-fleet-report.service talvorn-fleet-report.timer; do
    [ -f "$root/lib/systemd/system/$unit" ] || fail "no $unit"
done
[ -f "$root/etc/default/talvorn-fleet-report" ] || fail "no /etc/default/talvorn-fleet-report"
# Two robots' data roots gathered as README says (readable by all), the report made
# by the service's own command line, as an unprivileged user.
as_root sh -c 'mkdir -p /srv/talvorn/robots && cp -r /var/opt/talvorn/data /srv/talvorn/robots/robot1 &&
    cp -r /home/op/sim/data /srv/talvorn/robots/robot7 && chmod -R a+rX,go-w /srv/talvorn/robots &&
    mkdir -p /var/lib/talvorn-fleet && chown op /var/lib/talvorn-fleet'
# systemd passes "$$" on as "$".
report_command=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/talvorn-fleet-report.service" | sed 's/\$\$/$/g')
as_operator sh -c "export TALVORN_FLEET_DATA=/srv/talvorn/robots TALVORN_FLEET_REPORT=/var/lib/talvorn-fleet/report \
    TALVORN_FLEET_OPTIONS='--silent-after 30d'; $report_command" </dev/null >"$root/tmp/fleet.out" 2>&1 ||
    { cat "$root/tmp/fleet.out"; fail "the fleet report's command"; }
index=$root/var/lib/talvorn-fleet/report/index.html
[ -f "$index" ] || fail "the fleet report wrote no index.html"
# Each robot, whether it needs attention (a row) or not (a tile), links to its page.
for robot in 1 7; do
    grep -q "href=\"robot-$robot.html\"" "$index" && [ -f "$root/var/lib/talvorn-fleet/report/robot-$robot.html" ] ||
        fail "the fleet report does not show robot $robot"
done

step "an upgrade keeps the edited settings; remove keeps them and the runs, purge removes both"
edited='^Firmware_device     /dev/ttyUSB7$'
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q robot-checkup-sim robot-checkup-dev robot-checkup-fleet >/dev/null'
# The same package under a higher version, as an upgrade would bring it.
as_root sh -c 'cd /tmp && dpkg-deb -R debs/robot-checkup_*.deb next &&
    sed -i "s/^Version: .*/&+next1/" next/DEBIAN/control && dpkg-deb -b next robot-checkup-next.deb >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./robot-checkup-next.deb >/dev/null'
[ "$(as_root dpkg-query -W -f='${Version}' robot-checkup)" = 1.0+next1 ] || fail "upgrade not installed"
grep -q "$edited" "$root/etc/opt/talvorn/talvorn.conf" || fail "upgrade overwrote the edited settings"
runs=$(find "$data" -name checkup.json | wc -l)
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q robot-checkup >/dev/null'
[ ! -e "$root/opt/talvorn/bin/robot_checkup" ] || fail "program left after remove"
grep -q "$edited" "$root/etc/opt/talvorn/talvorn.conf" || fail "remove lost the edited settings"
[ "$(find "$data" -name checkup.json | wc -l)" -eq "$runs" ] || fail "remove lost the recorded runs"
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/debs/robot-checkup_*.deb >/dev/null'
grep -q "$edited" "$root/etc/opt/talvorn/talvorn.conf" || fail "reinstall overwrote the edited settings"
as_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q robot-checkup >/dev/null'
[ ! -e "$root/etc/opt/talvorn" ] || fail "purge left /etc/opt/talvorn"
[ ! -e "$root/opt/talvorn/config" ] || fail "purge left /opt/talvorn/config"
[ ! -e "$root/var/opt/talvorn" ] || fail "purge left /var/opt/talvorn"

step "installed packages: all checks passed"
