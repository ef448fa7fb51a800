#!/usr/bin/env bash
# Builds the release package twice with the same SOURCE_DATE_EPOCH, in a build folder inside
# the sources and in one outside them under umask 077, and checks that the two .debs are the
# same bytes. Only the bridge is built (no tests). KORVEL_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVEL_JOBS:-$(nproc)}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null)}

inside=build-reproducible
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT

package() { # build folder: configure, build the bridge, pack it
  cmake --preset default -B "$1" -DKORVEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$1" -j "$jobs"
  rm -f "$1"/*.deb
  (cd "$1" && cpack -G DEB >/dev/null)
}

package "$inside"
(umask 077; package "$outside")
first=$(echo "$inside"/*.deb)
second=$(echo "$outside"/*.deb)
sha256sum "$first" "$second"
if ! cmp -s "$first" "$second"; then
  echo "reproducible: the two packages differ (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)" >&2
  diff <(dpkg-deb -I "$first"; dpkg-deb -c "$first") <(dpkg-deb -I "$second"; dpkg-deb -c "$second") >&2 || true
  exit 1
fi
echo "reproducible: the same $(basename "$first") from both builds (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
