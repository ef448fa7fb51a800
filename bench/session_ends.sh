#!/bin/sh
# The long forms of tests/e2e/test_session_ends.py against a build: a holder that sends
# 3,000 messages and never reads (how soon a newer page gets the wallet, the bridge's memory
# while held back), 50 unplugs during an exchange, and 100 rounds of a takeover and an unplug
# at once, in both of the fake's personalities. Prints each test's figures.
#
#   bench/session_ends.sh [build dir] [rounds of the last test]
set -eu

build=${1:-build}
rounds=${2:-100}
export KORVEL_BRIDGE_BIN="$build/src/korvel-bridge" KORVEL_FAKE_HIDAPI_LIB="$build/fake_hidapi/libfake_hidapi.so"
export KORVEL_BUILD_DIR="$build" KORVEL_SOURCE_DIR="$(pwd)" KORVEL_ARTIFACTS="$build/artifacts"
tests=tests/e2e/test_session_ends.py
KORVEL_HOLDER_MESSAGES=3000 /usr/bin/python3 -m pytest -q -s -p no:cacheprovider "$tests" -k never_reads |
    grep -E 'holder that never reads|passed|failed'
KORVEL_SESSION_ROUNDS=50 /usr/bin/python3 -m pytest -q -s -p no:cacheprovider "$tests" -k during_an_exchange |
    grep -E 'unplug during|passed|failed'
KORVEL_SESSION_ROUNDS=$rounds /usr/bin/python3 -m pytest -q -s -p no:cacheprovider "$tests" -k only_when |
    grep -E 'takeover and unplug|passed|failed'
