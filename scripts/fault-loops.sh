#!/usr/bin/env bash
# The crash and I/O-fault loops in full: every occurrence of every fault
# point, where the normal test run only takes a sample. Builds the tests if
# needed. Usage: scripts/fault-loops.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_BUILD_SHELL=OFF \
    -DHV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j3 --target hv-app-backup-tests
HV_FULL=1 "$build/libs/hv-app/hv-app-backup-tests" --gtest_filter='BackupFaults.*:*KilledAtEveryStep*'
cmake --build "$build" -j3 --target hv-app-commit-tests
HV_FULL=1 "$build/libs/hv-app/hv-app-commit-tests" --gtest_filter='HeaderCommit.Killed*'
