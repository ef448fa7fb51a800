#!/bin/sh
# Runs end-to-end tests again and again against one build, stopping at the first failure: for
# properties that must hold every time, not most times (the orderly end, for one, is asked to
# hold 100 times in a row).
#
#   scripts/repeat-e2e.sh BUILD_DIR COUNT TEST_FILE [pytest arguments...]
#   scripts/repeat-e2e.sh build 100 tests/e2e/test_orderly_end.py
#   scripts/repeat-e2e.sh build-tsan 100 tests/e2e/test_orderly_end.py -k idle
#
# A sanitizer build is recognised by its cache (KORVEL_SANITIZE), as ctest passes it on.
set -eu

[ $# -ge 3 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
build=$(realpath "$1")
count=$2
shift 2
sanitize=$(sed -n 's/^KORVEL_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
export KORVEL_BRIDGE_BIN=$build/src/korvel-bridge KORVEL_FAKE_HIDAPI_LIB=$build/fake_hidapi/libfake_hidapi.so
export KORVEL_SANITIZE=$sanitize KORVEL_BUILD_DIR=$build KORVEL_ARTIFACTS=$build/artifacts
log=$(mktemp)
trap 'rm -f "$log"' EXIT
began=$(date +%s)
i=0
while [ "$i" -lt "$count" ]; do
    i=$((i + 1))
    if ! /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@" >"$log" 2>&1; then
        cat "$log"
        echo "run $i of $count failed (passed $((i - 1)) in a row)"
        exit 1
    fi
done
echo "$count of $count runs passed in a row in $(( $(date +%s) - began )) s: $(tail -n 1 "$log")"
