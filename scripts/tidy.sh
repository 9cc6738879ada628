#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the project's own sources: the libraries'
# src/ folders, the src/ folders of the desktop shell's libraries and its tools/, as the compile
# database of the build folder compiles them. Every finding is an error.
#
# Usage: scripts/tidy.sh [--changed] [file...]
#   (none)     every source
#   --changed  the sources changed since the merge base with main (a changed header brings in
#              every source of its library), plus a rotating quarter of the rest, chosen by
#              the day of the year, so that the whole tree is covered every four days
#   file...    those sources
# Environment: HV_BUILD_DIR (default build), HV_TIDY_JOBS (default: the number of cores),
#              HV_TIDY_BASE (the commit --changed compares with), HV_TIDY_TESTS=1 to take the tests' sources too, HV_TIDY_LIST=1 to print the
#              sources chosen and stop.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${HV_BUILD_DIR:-build}
jobs=${HV_TIDY_JOBS:-$(nproc)}
tidy=${HV_CLANG_TIDY:-clang-tidy-14}
if ! command -v "$tidy" >/dev/null; then
  echo "tidy: $tidy not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

# The compile database comes with the build folder; a folder configured without it gets it
# now (the cache keeps every other setting).
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

mode=all
if [ "${1:-}" = "--changed" ]; then
  mode=changed
  shift
fi

# The sources of the database, relative to the root, that are the project's own.
own_sources() {
  python3 - "$build/compile_commands.json" "$root" "${HV_TIDY_TESTS:-}" <<'PY'
import json, os, re, sys
db, root, tests = sys.argv[1], sys.argv[2], sys.argv[3]
own = r'^(libs/hv-[a-z]+/src|apps/desktop/shell/([a-z]+/src|tools))/'
if tests:
    own = r'^(libs/hv-[a-z]+/(src|tests)|apps/desktop/shell/([a-z]+/src|tools|tests)|tests/reliability)/'
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if re.match(own, rel) and rel not in seen:
        seen.add(rel)
        print(rel)
PY
}

mapfile -t all < <(own_sources | sort)
files=()
if [ $# -gt 0 ]; then
  files=("$@")
elif [ $mode = all ]; then
  files=("${all[@]}")
else
  base=${HV_TIDY_BASE:-$(git merge-base HEAD main 2>/dev/null \
    || git merge-base HEAD origin/main 2>/dev/null || git rev-parse HEAD~1 2>/dev/null \
    || git rev-parse HEAD)}
  mapfile -t changed < <({ git diff --name-only "$base" --; git ls-files --others --exclude-standard; } | sort -u)
  # A changed header: every source of the library (or the shell) it belongs to.
  prefixes=()
  for f in "${changed[@]}"; do
    case "$f" in
      libs/hv-*/*.hpp | libs/hv-*/*.h) prefixes+=("$(echo "$f" | cut -d/ -f1-2)/") ;;
      apps/desktop/shell/*.hpp | apps/desktop/shell/*.h) prefixes+=("apps/desktop/shell/") ;;
    esac
  done
  day=$(( 10#$(date -u +%j) % 4 ))
  i=0
  for f in "${all[@]}"; do
    take=0
    [ $(( i % 4 )) -eq $day ] && take=1
    for c in "${changed[@]}"; do [ "$c" = "$f" ] && take=1; done
    for p in "${prefixes[@]}"; do case "$f" in "$p"*) take=1 ;; esac; done
    [ $take -eq 0 ] || files+=("$f")
    i=$((i + 1))
  done
fi
[ ${#files[@]} -gt 0 ] || exit 0
if [ -n "${HV_TIDY_LIST:-}" ]; then
  printf '%s\n' "${files[@]}"
  exit 0
fi
echo "tidy: ${#files[@]} of ${#all[@]} sources, $jobs at a time"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# clang reads the tests' shared precompiled header (g++'s, made for them by the build) as its own
# and fails on it: a copy of the database without it, from which every source includes its
# headers itself.
mkdir "$logs/db"
python3 - "$build/compile_commands.json" "$logs/db/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for entry in entries:
    entry["command"] = re.sub(r" -Winvalid-pch| -include \S*/cmake_pch\.hxx", "", entry["command"])
json.dump(entries, open(sys.argv[2], "w"))
PY
build=$logs/db
export tidy build logs
# -Wno-unknown-warning-option: the database holds g++'s command lines, and clang does not know
# every g++ warning.
printf '%s\n' "${files[@]}" | xargs -r -P "$jobs" -I{} sh -c '
  out="$logs/$(echo "$1" | tr / _).log"
  "$tidy" -p "$build" --quiet --use-color=false --extra-arg=-Wno-unknown-warning-option "$1" \
    >"$out" 2>&1 || echo "$1" >>"$logs/failed"' sh {}

if [ -f "$logs/failed" ]; then
  # A header's finding is reported once, whichever source met it first.
  cat "$logs"/*.log | awk '
    /^[^ ]+:[0-9]+:[0-9]+: (warning|error): / { keep = !seen[$0]++ }
    /^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/ { next }
    /^Suppressed [0-9]+ warnings/ || /^Use -header-filter/ || /^Error while processing/ { next }
    keep' >&2
  echo "tidy: findings in $(sort -u "$logs/failed" | wc -l) sources (above)" >&2
  exit 1
fi
echo "tidy: clean"
