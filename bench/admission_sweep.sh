#!/bin/sh
# Admission at each descriptor limit: runs tests/e2e/test_admission.py (an attacker holding
# every event stream it is given, 20 held WebSockets and reconnecting attackers of every kind
# at once, the bridge on two processors and started under the limit) once per limit, and
# prints the figures each run measures, then whether each run held.
#
#   bench/admission_sweep.sh [build dir] [limits...]     # limits: 128 160 256 1024 unless given
#
# The dir holds a build tree (src/korvel-bridge, fake_hidapi/libfake_hidapi.so).
set -eu

build=$(realpath "${1:-build}")
[ $# -gt 0 ] && shift
limits=${*:-128 160 256 1024}
root=$(dirname "$(realpath "$0")")/..
for f in "$build/src/korvel-bridge" "$build/fake_hidapi/libfake_hidapi.so"; do
    [ -e "$f" ] || { echo "$f is not built" >&2; exit 1; }
done

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for limit in $limits; do
    KORVEL_ADMISSION_LIMIT=$limit KORVEL_BRIDGE_BIN=$build/src/korvel-bridge \
        KORVEL_FAKE_HIDAPI_LIB=$build/fake_hidapi/libfake_hidapi.so \
        /usr/bin/python3 -m pytest -s -rA -p no:cacheprovider "$root/tests/e2e/test_admission.py" >"$out" 2>&1 || true
    grep -E '^admission at [0-9]+' "$out" || true
    verdict=$(grep -E '^(PASSED|FAILED|ERROR) ' "$out" | sed 's/ - .*//' || true)
    echo "limit $limit: ${verdict:-no verdict (see pytest's output)}"
done
