#!/usr/bin/env bash
# Checks (the default) or applies (--fix) the repository's .clang-format over the project's own
# C++: libs/, the desktop shell, fuzz/, bench/ and tests/. Build folders and third-party sources
# are left alone (the tracked files only, so nothing a build wrote is ever touched).
#
# Usage: scripts/format.sh [--fix] [file...]
#   without files: every tracked C++ file of those folders
#   exit 1 when a file is not formatted (check) or clang-format fails
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi

# The formatter pinned to the compiler's release: another clang-format release formats some
# constructs differently, and the check must give the same answer on every machine.
fmt=${HV_CLANG_FORMAT:-clang-format-14}
if ! command -v "$fmt" >/dev/null; then
  echo "format: $fmt not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

# The project's C++ files. Third-party code is not kept in the repository (BLAKE3 and the other
# libraries come from the system's packages); should a vendored folder ever appear, its name
# goes in the exclusion below.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- libs apps/desktop/shell fuzz bench tests
  else
    find libs apps/desktop/shell fuzz bench tests -type f
  fi | grep -E '\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp|inc)$' \
    | grep -v -E '(^|/)(build[^/]*|third[-_]party|vendor(ed)?|external|node_modules)/' \
    || true
}

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(list_files)
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ $fix -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 16 "$fmt" -i --style=file
  exit 0
fi

# Each file on its own, so that the names of the files that would change come out whole; the
# first lines of each change are shown below the list.
export fmt
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 16 sh -c '
  for f; do "$fmt" --dry-run -Werror --style=file "$f" >/dev/null 2>&1 || echo "$f"; done' sh \
  | sort)
if [ -n "$bad" ]; then
  echo "format: $(printf '%s\n' "$bad" | wc -l) files differ from .clang-format (scripts/format.sh --fix):" >&2
  printf '  %s\n' $bad >&2
  for f in $(printf '%s\n' "$bad" | head -n 5); do
    "$fmt" --style=file "$f" | diff -u "$f" - | head -n 20 >&2 || true
  done
  exit 1
fi
