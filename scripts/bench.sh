#!/usr/bin/env bash
# Builds the project and runs every benchmark (none of them is part of the tests).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
for target in bench-firmware bench-scanner bench-camera bench-checkup bench-capture bench-history bench-fleet; do
    echo "== $target"
    cmake --build build --target "$target"
done
