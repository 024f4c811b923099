#!/usr/bin/env bash
# Installs what is needed, builds the project twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite
# on both builds. Fails on any failing test or sanitizer report.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh

jobs=$(nproc)
# The serial tests busy-poll by design: leave a core free for the device models.
ctest_jobs=$(( jobs > 2 ? jobs / 2 : 1 ))

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DROBOT_CHECKUP_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"

(cd build && ctest --output-on-failure -j"$ctest_jobs")

supp="$top/tests/sanitizer"
# OpenNI's own context release mixes new/delete and malloc/free; those two
# checks would abort every program that closes the camera.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:verify_asan_link_order=0:detect_stack_use_after_return=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
(cd build-sanitize && ctest --output-on-failure -j"$ctest_jobs")

# Every fuzz target for a short while, all at once (clang's libFuzzer).
scripts/fuzz.sh 30
