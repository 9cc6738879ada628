#!/usr/bin/env bash
# Installs the web interface's packages from the lock file and builds it into apps/desktop/dist.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ui="$root/apps/desktop"
[ -f "$ui/package.json" ] || exit 0
cd "$ui"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
