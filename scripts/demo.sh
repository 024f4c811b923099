#!/usr/bin/env bash
# Installs what is needed, builds every program (check-up, capture, history, the
# device models and the launcher) and runs one on the simulated robot in this
# terminal, by default the check-up. Arguments go to the launcher, e.g.
#   scripts/demo.sh --scenario low-power-battery
#   scripts/demo.sh --list
#   scripts/demo.sh --workspace rehearsal -- talvorn-capture --frames 3 --tilt 10
#   scripts/demo.sh --workspace rehearsal -- talvorn-history --plot runs.png
# Relative paths given to the program mean the directory this was started in.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

(
    cd "$top"
    scripts/install-deps.sh --demo
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)" --target sim-robot man-pages >/dev/null
)
exec "$top/build/sim/robot/talvorn-sim-robot" "$@"
