#!/usr/bin/env bash
# Installs what is missing, builds korvel-bridge and runs it. Arguments go to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The presets build with Ninja in build/; a folder made by another generator cannot be reused.
if [[ -f build/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' build/CMakeCache.txt; then
  echo "build/ was configured with another generator than Ninja: remove it (rm -rf build) and run again" >&2
  exit 1
fi
cmake --preset default -DKORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target korvel-bridge
exec build/src/korvel-bridge "$@"
