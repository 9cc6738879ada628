#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Halvorium and starts it.
#   scripts/run.sh           build, then start the program
#   scripts/run.sh --check   build the same, then start the program under a virtual X server until
#                            its window is up and its page has loaded, end it and check its exit
#                            (apps/desktop/shell/tests/check_started.sh; CI runs this)
# HV_BUILD_DIR names the build folder (default build); HV_CMAKE_ARGS adds CMake settings (CI's
# HV_DEBUG_INFO, which must match test.sh's for the compiler cache to serve both builds);
# HV_UI_BUILT=1 takes the interface already built in apps/desktop/dist.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
elif [ $# -gt 0 ]; then
  echo "usage: scripts/run.sh [--check]" >&2
  exit 2
fi
bash scripts/setup.sh
[ -n "${HV_UI_BUILT:-}" ] || bash scripts/build-ui.sh
build=${HV_BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_BUILD_TESTS=OFF \
  -DHV_BUILD_BENCH=OFF "${launcher[@]}" ${HV_CMAKE_ARGS:-}
cmake --build "$build"
program="$build/apps/desktop/shell/halvorium"
if [ $check -eq 1 ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" sh apps/desktop/shell/tests/check_started.sh "$program"
fi
exec "$program"
