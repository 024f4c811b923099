#!/usr/bin/env bash
# Builds the Debian packages robot-checkup, robot-checkup-dev and robot-checkup-sim
# for this machine's architecture, and robot-checkup-fleet (for any), from the
# working tree, puts them in OUTDIR and checks them with lintian (any error fails).
#   scripts/package.sh OUTDIR   (JOBS=N: build jobs, default all processors)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 OUTDIR}
cd "$top"

scripts/install-deps.sh

# debhelper wants debian/ at the top of the sources: build in a copy of the tree
# without the build folders.
work=$top/build-package/deb
rm -rf "$work"
mkdir -p "$work/src"
tar -C "$top" --exclude='./build*' --exclude='./workspace*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
cp -r packaging/debian "$work/src/debian"
(cd "$work/src" && dpkg-buildpackage --build=binary --no-sign -j"${JOBS:-$(nproc)}")

mkdir -p "$out"
rm -f "$out"/robot-checkup*.deb
debs=("$work"/*.deb)
cp "${debs[@]}" "$out"/
lintian --fail-on error "${debs[@]}"
echo "Packages in $out:" && (cd "$out" && ls -1 ./*.deb)
