#!/usr/bin/env bash
# Runs one stage of CI and reports its time, wall clock and CPU (user + system of everything it
# started), so that a slow stage shows in the log:
#   scripts/stage.sh <name> <command> [argument...]
# With HV_STAGE_TIMES naming a file, one line "<name> <wall s> <cpu s> <exit code>" is appended
# to it as well (.ci/run prints them as a table at the end). The stage's exit code is returned.
set -uo pipefail
name=$1
shift
echo "=== stage $name: start $(date -u +%H:%M:%S)"
start=$(date +%s.%N)
TIMEFORMAT='%U %S'
{ time "$@" 2>&3 3>&-; } 3>&2 2>"${TMPDIR:-/tmp}/hv-stage-$$.time"
rc=$?
end=$(date +%s.%N)
read -r user sys <"${TMPDIR:-/tmp}/hv-stage-$$.time" || { user=0; sys=0; }
rm -f "${TMPDIR:-/tmp}/hv-stage-$$.time"
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }')
echo "=== stage $name: ${wall} s wall, ${cpu} s CPU, exit code $rc"
[ -z "${HV_STAGE_TIMES:-}" ] || echo "$name $wall $cpu $rc" >>"$HV_STAGE_TIMES"
exit $rc
