#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# The C++ libraries include one another only downwards (ARCHITECTURE.md).
python3 scripts/check-includes.py
[ -n "${HV_SKIP_UI:-}" ] || bash scripts/build-ui.sh
build=${HV_BUILD_DIR:-build}
# The compile database is for scripts/tidy.sh.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_WERROR=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${HV_CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" ${HV_CTEST_ARGS:-}
if [ -f apps/desktop/package.json ] && [ -z "${HV_SKIP_UI:-}" ]; then
  # The interface: its lint (eslint with the rules of hooks and the import boundaries, Prettier),
  # then its unit and browser tests.
  (cd apps/desktop && npm run --silent lint && npm run --silent test)
fi
