#!/usr/bin/env bash
# Cross-builds the bridge and its unit tests for arm64 (preset arm64), checks that the .deb is
# made for arm64, and runs the unit tests under qemu-aarch64-static. Installs what it needs
# (scripts/install-deps.sh --cross-arm64). KORVEL_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --cross-arm64
jobs=${KORVEL_JOBS:-$(nproc)}

cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"
rm -f build-arm64/*.deb
(cd build-arm64 && cpack -G DEB >/dev/null)
package=$(echo build-arm64/*.deb)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$package" "$unpacked"
architecture=$(dpkg-deb -f "$package" Architecture)
machine=$(readelf -h "$unpacked/usr/bin/korvel-bridge" | sed -n 's/^ *Machine: *//p')
if [[ $architecture != arm64 || $machine != AArch64 ]]; then
  echo "cross-arm64: $package says Architecture: $architecture and holds a binary for $machine" >&2
  exit 1
fi
echo "cross-arm64: $(basename "$package"), Architecture: $architecture"
ctest --preset arm64 -j "$jobs"
