#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) in build-fuzz and
# runs each for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/<target>/; a crash
# leaves its input in build-fuzz/artifacts/ and fails the script.
# With HV_FUZZ_WITH_TESTS=1 the same build also compiles the tests and runs them under the
# sanitizers first (tests labelled no-sanitize excluded).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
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
flags="-fsized-deallocation -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DHV_BUILD_FUZZ=ON -DHV_BUILD_TESTS=$with_tests -DHV_BUILD_BENCH=OFF -DHV_BUILD_SHELL=ON
if [ "$with_tests" = ON ]; then
  cmake --build "$build"
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE no-sanitize
fi
targets=()
for src in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$build" --target "${targets[@]}"
per=$(( total / ${#targets[@]} ))
[ "$per" -ge 5 ] || per=5
mkdir -p "$build/artifacts"
status=0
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
exit $status
