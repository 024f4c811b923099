#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in a build directory of their own and runs every
# target at once for SECONDS (default 30), starting from its seeds in fuzz/.
# Fails on any crash, hang or sanitizer report; the failing input is kept and
# its path printed. New corpus entries go to a scratch directory, never into
# the seeds.
#
#   scripts/fuzz.sh [SECONDS]        FUZZ_BUILD_DIR overrides build-fuzz/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
targets=(firmware_frame firmware_replies scanner_replies config_file capture_files history_record history_time)
# One input may not take longer than this (real seconds): longer is a hang.
unit_timeout=10

jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_CHECKUP_TESTS=OFF -DROBOT_CHECKUP_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz-targets

scratch=$(mktemp -d "${TMPDIR:-/tmp}/robot_checkup-fuzz.XXXXXX")
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
unset LSAN_OPTIONS

# Each fuzzer leads a process group of its own (setsid): interrupted, the
# script ends every group (SIGTERM, a grace period, then SIGKILL) and waits
# for it, so that no fuzzer outlives it. An interrupted run keeps its scratch
# directory only when a fuzzer has already written a failing input there.
pids=()
grace_s=5
stop_fuzzers() {
  local pid waited
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    waited=0
    while kill -0 -- "-$pid" 2>/dev/null && [ $waited -lt $((grace_s * 20)) ]; do
      sleep 0.05
      waited=$((waited + 1))
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
interrupted() {
  trap - INT TERM
  stop_fuzzers
  if [ -n "$(find "$scratch" -path '*/crashes/*' -type f 2>/dev/null | head -1)" ]; then
    echo "fuzzing interrupted; inputs and logs kept in $scratch" >&2
  else
    echo "fuzzing interrupted" >&2
    rm -rf "$scratch"
  fi
  exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
trap stop_fuzzers EXIT

for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/crashes"
  # Standard output closed: the drivers' own console lines are not wanted here.
  setsid "$build/fuzz/fuzz-$t" "$scratch/$t/corpus" "$top/fuzz/$t/seeds" \
    -max_total_time="$seconds" -timeout="$unit_timeout" -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$scratch/$t/crashes/" >"$scratch/$t/log" 2>&1 </dev/null &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  # Its group may still hold members: ended before the number can be reused.
  kill -KILL -- "-${pids[$i]}" 2>/dev/null || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$t/log")
  found=$(ls "$scratch/$t/crashes")
  if [ "$status" -eq 0 ] && [ -z "$found" ]; then
    echo "fuzz-$t: ${runs:-?} runs in ${seconds} s, no fault"
    # Rig notes (a reply late on a stalled machine, a set-up retried) are kept.
    if grep -qE '^(scripted line|healthy open)' "$scratch/$t/log"; then
      grep -E '^(scripted line|healthy open)' "$scratch/$t/log" | cut -c1-200 | head -5
      cp "$scratch/$t/log" "$build/fuzz-$t.notes.log"
      echo "  full log: $build/fuzz-$t.notes.log"
    fi
  else
    failed=1
    echo "fuzz-$t: FAILED (status $status)"
    grep -E 'ERROR|SUMMARY|broken promise|runtime error|deadly signal|Test unit written' "$scratch/$t/log" | head -20 || true
    for f in $found; do
      echo "  reproduce: $build/fuzz/fuzz-$t $scratch/$t/crashes/$f"
    done
    echo "  log: $scratch/$t/log"
  fi
done

pids=()
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults; inputs and logs kept in $scratch"
  exit 1
fi
rm -rf "$scratch"
