#!/usr/bin/env bash
# Runs the benchmarks of the speed targets of the chart load, add_record, the
# chain walk and sign-in, each beside its floor in the same run (the floor
# timed in turn with the operation in every iteration), pinned with taskset,
# and prints each target's figures and ratio.
#
#   bench/run-targets.sh [build-dir]
#
# The build should be a Release one (cmake -DCMAKE_BUILD_TYPE=Release). The
# chart and write benchmarks run on four cores (HV_TARGET_FOUR_CORES, default
# 4-7), the chain walk and sign-in on all of them (HV_TARGET_ALL_CORES). The
# sign-in vault (10,000 patients, 100,000 versions, 1,000,000 audit entries)
# is built on the first run under $HV_BENCH_UNLOCK (default
# /tmp/hv-app-bench-unlock) and reused afterwards. Figures are worth
# recording only when nothing else runs on the machine: the load average is
# printed before and after.
set -euo pipefail

build=${1:-build}
four=${HV_TARGET_FOUR_CORES:-4-7}
all=${HV_TARGET_ALL_CORES:-0-$(($(nproc) - 1))}
records="$build/bench/hv-app/hv-app-records-bench"
unlock="$build/bench/hv-app/hv-app-unlock-bench"
for program in "$records" "$unlock"; do
  [ -x "$program" ] || { echo "missing $program (build the benchmarks first)" >&2; exit 1; }
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The sign-in vault first (built once, then reused).
echo "sign-in vault: $(taskset -c "$all" "$unlock" --benchmark_filter='BM_PartTransaction' \
  >/dev/null && echo ready)"
taskset -c "$four" "$records" --benchmark_filter='BM_ChartLoadTarget|BM_AddRecordTarget' \
  --benchmark_format=json --benchmark_out="$out/records.json" --benchmark_out_format=json >/dev/null
taskset -c "$all" "$unlock" --benchmark_filter='BM_ChainTarget|BM_SignInTarget' \
  --benchmark_format=json --benchmark_out="$out/unlock.json" --benchmark_out_format=json >/dev/null
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cores: chart and write on $four, chain and sign-in on $all"

python3 - "$out/records.json" "$out/unlock.json" <<'EOF'
import json, sys

runs = {}
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            runs[b["name"].split("/")[0]] = b

def get(name):
    if name not in runs:
        sys.exit(f"no result for {name}")
    return runs[name]

rows = []
c = get("BM_ChartLoadTarget")
rows.append(("chart load, 100 versions: p50",
             f"{c['chart_p50_ms']:.2f} ms (p99 {c['chart_p99_ms']:.2f})",
             f"reads {c['reads_p50_ms']:.2f} + 100 checks on {int(c['threads'])} threads "
             f"{c['verify100_p50_ms']:.2f} = {c['floor_p50_ms']:.2f} ms",
             f"{c['chart_over_floor']:.2f}", "p50 <= 2.5 ms", c["chart_p50_ms"] <= 2.5))
a = get("BM_AddRecordTarget")
rows.append(("add_record, 100 versions: p50 / p99",
             f"{a['add_p50_ms']:.2f} / {a['add_p99_ms']:.2f} ms",
             f"two durable commits {a['commits_p50_ms']:.2f} / {a['commits_p99_ms']:.2f} ms",
             f"{a['add_over_commits']:.2f}", "<= 1.6, p99 <= 10 ms",
             a["add_over_commits"] <= 1.6 and a["add_p99_ms"] <= 10))
w = get("BM_ChainTarget")
rows.append((f"chain walk, {int(w['entries'])} entries ({int(w['readers'])} readers)",
             f"{w['walk_s']:.2f} s",
             f"raw verification on {int(w['threads'])} threads {w['raw_s']:.2f} s",
             f"{w['raw_over_walk']:.2f}", "raw / walk >= 0.85", w["raw_over_walk"] >= 0.85))
s = get("BM_SignInTarget")
rows.append((f"sign-in, {int(s['entries'])} entries",
             f"{s['sign_in_s']:.2f} s",
             f"raw verification on {int(s['threads'])} threads {s['raw_verify_s']:.2f} s "
             f"+ KDF {s['kdf_s']:.2f} s",
             f"{s['sign_in_over_floor']:.2f}", "<= 1.2", s["sign_in_over_floor"] <= 1.2))

print()
print("| work | ours | floor (same run) | ratio | target | met |")
print("|---|---|---|---|---|---|")
for name, ours, floor, ratio, target, met in rows:
    print(f"| {name} | {ours} | {floor} | {ratio} | {target} | {'yes' if met else 'no'} |")
print()
print(f"engine allocations: {c['engine_allocs_per_load']:.0f} per chart load, "
      f"{a['engine_allocs_per_add']:.0f} per add_record")
EOF
