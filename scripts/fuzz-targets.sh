#!/usr/bin/env bash
# Runs libFuzzer targets of a fuzz build (scripts/fuzz.sh), each for the same bounded time and as
# many at once as there are cores (HV_FUZZ_JOBS), each from its seed corpus in fuzz/corpus/<target>/:
#   scripts/fuzz-targets.sh <build folder> <seconds each> <target>...
# New inputs go to <build>/corpus/<target>/ and libFuzzer's progress lines to
# <build>/logs/<target>.log; a crash leaves its input in <build>/artifacts/. Once all have ended,
# each target's final figures are printed in the order given, or the end of its log when it
# failed; the script fails when any target did.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$1
per=$2
shift 2
jobs=${HV_FUZZ_JOBS:-$(nproc)}
mkdir -p "$build/artifacts" "$build/logs"

run_target() {
  local t=$1 seeds=()
  mkdir -p "$build/corpus/$t"
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  "$build/fuzz/$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "${seeds[@]}" >"$build/logs/$t.log" 2>&1 </dev/null
  echo $? >"$build/logs/$t.status"
}

running=0
for t in "$@"; do
  rm -f "$build/logs/$t.status"
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

status=0
for t in "$@"; do
  echo "== $t (${per}s)"
  rc=$(cat "$build/logs/$t.status" 2>/dev/null || echo 1)
  if [ "$rc" = 0 ]; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/logs/$t.log" || true
  else
    tail -n 80 "$build/logs/$t.log" >&2
    echo "fuzz target $t failed (exit code $rc)" >&2
    status=1
  fi
done
exit $status
