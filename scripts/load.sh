#!/usr/bin/env bash
# The load run in full: the shell's dispatcher driven by several client threads over a real vault
# while the backup scheduler and the auto-lock run, built with ThreadSanitizer (its own build
# folder), so that a data race or a lock-order inversion fails it as well as a deadlock or a lost
# answer. The normal test run takes a short sample of the same test (label "reliability").
#   HV_LOAD_SECS      length of the run in seconds (default 600)
#   HV_LOAD_THREADS   client threads (default 6)
#   HV_LOAD_BUILD_DIR build folder (default build-tsan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${HV_LOAD_BUILD_DIR:-build-tsan}
secs=${HV_LOAD_SECS:-600}
# The load test links the shell's command library only, which is built without the interface.
flags="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DHV_BUILD_TESTS=ON -DHV_BUILD_BENCH=OFF -DHV_BUILD_SHELL=ON >/dev/null
cmake --build "$build" -j"${JOBS:-3}" --target hv-load-tests
# Every report is printed (halt_on_error=0) and makes the run exit with 66.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 detect_deadlocks=1 ${TSAN_OPTIONS:-}"
HV_LOAD_SECS="$secs" "$build/tests/reliability/hv-load-tests" "$@"
