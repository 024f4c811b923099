#!/usr/bin/env bash
# Installs what is needed, builds the project and runs the check-up against the
# simulated robot in this terminal. Arguments go to the launcher, e.g.
#   scripts/demo.sh --scenario low-power-battery
#   scripts/demo.sh --list
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target sim-robot >/dev/null
exec build/sim/robot/talvorn-sim-robot "$@"
