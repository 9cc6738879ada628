#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) in build-fuzz and
# runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/ (scripts/fuzz-targets.sh, as many targets at once as there are cores).
# New inputs go to build-fuzz/corpus/<target>/; a crash leaves its input in build-fuzz/artifacts/
# and fails the script.
# With HV_FUZZ_WITH_TESTS=1 the same build also compiles the tests and runs them under the
# sanitizers before the targets; the tests labelled no-sanitize, and the programs only they run,
# are not part of a sanitizer build. HV_FUZZ_PHASE=build only configures and builds, =run only
# runs the tests and the targets of that build (CI builds beside its other stages). Each step
# prints its time (scripts/stage.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stage() { bash "$root/scripts/stage.sh" "$@"; }
build=${HV_FUZZ_BUILD_DIR:-build-fuzz}
# All targets together fuzz for this many seconds of CPU time, shared out evenly.
total=${HV_FUZZ_TOTAL_SECS:-330}
phase=${HV_FUZZ_PHASE:-all}
case $phase in
  all | build | run) ;;
  *) echo "fuzz.sh: HV_FUZZ_PHASE is build, run or all, not $phase" >&2; exit 2 ;;
esac
with_tests=OFF
[ -z "${HV_FUZZ_WITH_TESTS:-}" ] || with_tests=ON
# The shell's display-free libraries hold readers the fuzz targets exercise; the tests of the
# desktop shell (its commands, the dispatcher, the scheduler) run under the sanitizers too, and
# those that embed the interface when it has been built (scripts/build-ui.sh); the window and
# end-to-end tests are labelled no-sanitize.
# clang 14 leaves sized deallocation off unless asked (g++ has it on in C++14 and later).
# The sanitizers' own advice: -O1, and line tables for their reports' stack traces (the full debug
# information and -O2 of RelWithDebInfo cost more compile time and find nothing more); LLVM's
# linker, which links the large instrumented programs in a fraction of the time; the libraries'
# common standard headers compiled once per library (HV_LIBRARY_PCH).
flags="-fsized-deallocation -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only"
targets=()
for src in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
if [ "$phase" != run ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DHV_BUILD_FUZZ=ON -DHV_BUILD_TESTS=$with_tests -DHV_BUILD_BENCH=OFF -DHV_BUILD_SHELL=ON \
    -DHV_LIBRARY_PCH=ON
  [ "$with_tests" = OFF ] || stage sanitizer-build cmake --build "$build"
  stage fuzz-build cmake --build "$build" --target "${targets[@]}"
fi
[ "$phase" != build ] || exit 0
[ "$with_tests" = OFF ] ||
  stage sanitizer-ctest ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE no-sanitize
per=$(( total / ${#targets[@]} ))
[ "$per" -ge 5 ] || per=5
stage fuzz-run bash "$root/scripts/fuzz-targets.sh" "$build" "$per" "${targets[@]}"
