#!/usr/bin/env bash
# Builds the release package twice with the same SOURCE_DATE_EPOCH, in a build folder inside
# the sources and in one outside them under umask 077, and checks that the two .debs are the
# same bytes. Only the bridge is built (no tests). KORVEL_JOBS sets the build's parallelism.
#
# Usage: scripts/check-reproducible.sh [BUILD_DIR]
#   BUILD_DIR: a build of the default preset inside the sources, already made, whose package is
#   the first (scripts/test.sh gives its own); without it the first is built in build-reproducible.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVEL_JOBS:-$(nproc)}
inside=${1:-build-reproducible}
if [[ $# -eq 0 ]]; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null)}
else # the date that build was configured with
  export SOURCE_DATE_EPOCH=$(sed -n 's/^set(CPACK_KORVEL_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' "$inside/CPackConfig.cmake")
fi
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT

package() { # build folder: pack it into its folder reproducible/
  rm -rf "$1/reproducible"
  cpack -G DEB -B "$1/reproducible" --config "$1/CPackConfig.cmake" >/dev/null
}
build_and_package() { # build folder: configure, build the bridge, pack it
  cmake --preset default -B "$1" -DKORVEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$1" -j "$jobs"
  package "$1"
}

if [[ $# -eq 0 ]]; then build_and_package "$inside"; else package "$inside"; fi
(umask 077; build_and_package "$outside")
first=$(echo "$inside"/reproducible/*.deb)
second=$(echo "$outside"/reproducible/*.deb)
sha256sum "$first" "$second"
if ! cmp -s "$first" "$second"; then
  echo "reproducible: the two packages differ (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)" >&2
  diff <(dpkg-deb -I "$first"; dpkg-deb -c "$first") <(dpkg-deb -I "$second"; dpkg-deb -c "$second") >&2 || true
  exit 1
fi
echo "reproducible: the same $(basename "$first") from both builds (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
