#!/bin/sh
# Resident memory and descriptors of the bridge under each abuse test: runs the abuse
# suite (tests/e2e/test_abuse.py), the reconnecting attackers
# (tests/e2e/test_abuse_reconnecting.py, with a well-behaved client's successes under each)
# and the abandoned-takeover test (tests/e2e/test_upgrade_wait.py) against one build and
# prints the figures each test measures, one line per figure, then whether each test held.
#
#   bench/abuse_figures.sh [build dir] [pytest -k expression]
#   bench/abuse_figures.sh /work/baseline 'not idle'   # a "before" run, where it survives
#
# The dir holds a build tree (src/korvel-bridge, fake_hidapi/libfake_hidapi.so) or the
# two files side by side. The idle test takes a minute; leave it out with 'not idle'.
set -eu

build=$(realpath "${1:-build}")
select=${2:-}
root=$(dirname "$(realpath "$0")")/..
bridge=$build/src/korvel-bridge
fake=$build/fake_hidapi/libfake_hidapi.so
[ -e "$bridge" ] || bridge=$build/korvel-bridge
[ -e "$fake" ] || fake=$build/libfake_hidapi.so
for f in "$bridge" "$fake"; do
    [ -e "$f" ] || { echo "$f is not built" >&2; exit 1; }
done

out=$(mktemp)
trap 'rm -f "$out"' EXIT
KORVEL_BRIDGE_BIN=$bridge KORVEL_FAKE_HIDAPI_LIB=$fake \
    /usr/bin/python3 -m pytest -s -rA -p no:cacheprovider ${select:+-k "$select"} \
    "$root/tests/e2e/test_abuse.py" "$root/tests/e2e/test_abuse_reconnecting.py" \
    "$root/tests/e2e/test_upgrade_wait.py" >"$out" 2>&1 || true
# The figure lines each test prints, then the verdicts.
grep -E '^(exhaustion|slowloris|idle|16 MiB messages|ping flood|reconnecting [a-z0-9-]+|batch [0-9]+):' "$out" || true
grep -E '^(PASSED|FAILED|ERROR) ' "$out" | sed 's/ - .*//' || true
