#!/usr/bin/env bash
# The full reliability matrix: every kill point of every covered protocol
# (the normal test run takes a seeded sample). Replay a sample failure with
# HV_RELIABILITY_SEED=<seed printed by the test> instead of HV_FULL.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=ON \
    -DHV_BUILD_SHELL=OFF -DHV_BUILD_BENCH=OFF
fi
cmake --build "$build" -j"${JOBS:-3}" --target hv-reliability-tests
HV_FULL=1 "$build/tests/reliability/hv-reliability-tests" "$@"
# The tamper table: every case of every family (the tally it prints is the
# table in RELIABILITY.md).
cmake --build "$build" -j"${JOBS:-3}" --target hv-tamper-tests
HV_FULL=1 "$build/tests/reliability/hv-tamper-tests"
