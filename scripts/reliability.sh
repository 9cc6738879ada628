#!/usr/bin/env bash
# The full reliability matrix: every kill point of every covered protocol
# and every I/O-fault case (IoFaults.*: EIO, ENOSPC and short writes at each
# write call) (the normal test run takes a seeded sample). Replay a sample failure with
# HV_RELIABILITY_SEED=<seed printed by the test> instead of HV_FULL.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  # The update install protocol drives the shell's updater: with a built
  # interface the shell (and so that protocol) is part of the run.
  shell=OFF
  [ -f "$root/apps/desktop/dist/index.html" ] && shell=ON
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=ON \
    -DHV_BUILD_SHELL=$shell -DHV_BUILD_BENCH=OFF
fi
cmake --build "$build" -j"${JOBS:-3}" --target hv-reliability-tests
HV_FULL=1 "$build/tests/reliability/hv-reliability-tests" "$@"
# The tamper table: every case of every family (the tally it prints is the
# table in RELIABILITY.md).
cmake --build "$build" -j"${JOBS:-3}" --target hv-tamper-tests
HV_FULL=1 "$build/tests/reliability/hv-tamper-tests"
