#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test. Each step prints its
# time (scripts/stage.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stage() { bash "$root/scripts/stage.sh" "$@"; }
bash scripts/setup.sh
# The C++ libraries include one another only downwards (ARCHITECTURE.md).
python3 scripts/check-includes.py
# HV_UI_BUILT=1: the interface is already built in apps/desktop/dist (CI builds it once for its
# three builds).
[ -n "${HV_SKIP_UI:-}" ] || [ -n "${HV_UI_BUILT:-}" ] || stage ui-build bash scripts/build-ui.sh
build=${HV_BUILD_DIR:-build}
# The compile database is for scripts/tidy.sh. ccache, when installed, keeps the compiles for
# the next build (and for run.sh's, which compiles the same sources with the same flags).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${launcher[@]}" ${HV_CMAKE_ARGS:-}
stage build cmake --build "$build"
stage ctest ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${HV_CTEST_ARGS:-}
if [ -f apps/desktop/package.json ] && [ -z "${HV_SKIP_UI:-}" ]; then
  # The interface: its lint (eslint with the rules of hooks and the import boundaries, Prettier),
  # then its unit and browser tests.
  (cd apps/desktop && stage ui-lint npm run --silent lint && stage ui-test npm run --silent test)
fi
