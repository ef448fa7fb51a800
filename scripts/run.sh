#!/usr/bin/env bash
# Installs what is missing, builds korvel-bridge and runs it. Arguments go to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default -DKORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target korvel-bridge
exec build/src/korvel-bridge "$@"
