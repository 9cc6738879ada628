#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Halvorium and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build-ui.sh
build=${HV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=OFF
cmake --build "$build"
exec "$build/apps/desktop/shell/halvorium"
