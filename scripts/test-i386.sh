#!/usr/bin/env bash
# Runs the whole test command (scripts/test.sh: plain and sanitized builds) in a
# fresh i386 Debian 12 root, the robot's 32-bit target, builds the i386 packages
# there with scripts/package.sh, then installs and uses them in another fresh
# i386 root as scripts/test-package.sh does the native ones. Everything made for
# it is removed at the end, also on failure or interrupt.
#   scripts/test-i386.sh [OUTDIR]   (the i386 packages; default build-package/debs-i386)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. packaging/debian-root.sh

out=${1:-$top/build-package/debs-i386}
scripts/install-deps.sh

mkdir -p build-package/roots
root=$(mktemp -d "$top/build-package/roots/i386.XXXXXX")
chmod 755 "$root"
trap 'root_remove "$root"' EXIT
trap 'exit 130' INT TERM

step() { echo "== $* ($(date +%T))"; }
in_root() { root_run "$root" root sh -c "cd /src/robot_checkup && $1"; }

step "fresh i386 Debian root"
start=$SECONDS
root_create i386 "$root"
echo "debootstrap: $((SECONDS - start)) s"

root_copy_tree "$top" "$root/src/robot_checkup"
step "scripts/test.sh in the i386 root"
start=$SECONDS
in_root "scripts/test.sh" </dev/null
echo "test.sh (i386): $((SECONDS - start)) s"

step "i386 packages"
start=$SECONDS
in_root "scripts/package.sh /src/debs" </dev/null
mkdir -p "$out"
rm -f "$out"/robot-checkup*.deb
cp "$root"/src/debs/robot-checkup*.deb "$out"/
echo "package.sh (i386): $((SECONDS - start)) s"
step "i386 packages in $out"
ls -1 "$out"

step "i386 packages installed and used"
start=$SECONDS
scripts/test-package.sh --arch i386 "$out"
echo "test-package.sh (i386): $((SECONDS - start)) s"
