#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) in build-fuzz and
# runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/<target>/; a crash
# leaves its input in build-fuzz/artifacts/ and fails the script.
# With HV_FUZZ_WITH_TESTS=1 the same build also compiles the tests and runs them under the
# sanitizers first; the tests labelled no-sanitize, and the programs only they run, are not part
# of a sanitizer build. Each step prints its time (scripts/stage.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stage() { bash "$root/scripts/stage.sh" "$@"; }
build=${HV_FUZZ_BUILD_DIR:-build-fuzz}
# All targets together stay within about six minutes.
total=${HV_FUZZ_TOTAL_SECS:-330}
with_tests=OFF
[ -z "${HV_FUZZ_WITH_TESTS:-}" ] || with_tests=ON
# The shell's display-free libraries hold readers the fuzz targets exercise; the tests of the
# desktop shell (its commands, the dispatcher, the scheduler) run under the sanitizers too, and
# those that embed the interface when it has been built (scripts/build-ui.sh); the window and
# end-to-end tests are labelled no-sanitize.
# clang 14 leaves sized deallocation off unless asked (g++ has it on in C++14 and later).
# The sanitizers' own advice: -O1, and line tables for their reports' stack traces (the full debug
# information and -O2 of RelWithDebInfo cost more compile time and find nothing more); LLVM's
# linker, which links the large instrumented programs in a fraction of the time.
flags="-fsized-deallocation -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DHV_BUILD_FUZZ=ON -DHV_BUILD_TESTS=$with_tests -DHV_BUILD_BENCH=OFF -DHV_BUILD_SHELL=ON
if [ "$with_tests" = ON ]; then
  stage sanitizer-build cmake --build "$build"
  stage sanitizer-ctest ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE no-sanitize
fi
targets=()
for src in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
stage fuzz-build cmake --build "$build" --target "${targets[@]}"
per=$(( total / ${#targets[@]} ))
[ "$per" -ge 5 ] || per=5
mkdir -p "$build/artifacts"
status=0
fuzz_start=$SECONDS
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  echo "== $t (${per}s)"
  # libFuzzer's progress lines go to a log of their own; CI shows the final figures, or the
  # end of the log when the target fails.
  log="$build/logs/$t.log"
  mkdir -p "$build/logs"
  if "$build/fuzz/$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  else
    tail -n 80 "$log" >&2
    echo "fuzz target $t failed" >&2
    status=1
  fi
done
# One target at a time, so its CPU time is its wall-clock time.
fuzz_wall=$((SECONDS - fuzz_start))
echo "=== stage fuzz-run: ${fuzz_wall} s wall, ${fuzz_wall} s CPU, exit code $status"
[ -z "${HV_STAGE_TIMES:-}" ] || echo "fuzz-run $fuzz_wall $fuzz_wall $status" >>"$HV_STAGE_TIMES"
exit $status
