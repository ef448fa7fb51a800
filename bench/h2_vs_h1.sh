#!/bin/sh
# Requests per second on GET /api/info over HTTP/2 (h2load, 8 connections, 16 streams each)
# and over HTTP/1.1 (wrk, 8 kept-alive connections), against one bridge in one run.
#
#   bench/h2_vs_h1.sh [path/to/korvel-bridge]
set -eu

bridge=${1:-${KORVEL_BRIDGE_BIN:-build/src/korvel-bridge}}
for tool in h2load wrk; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

. "$(dirname "$0")/listening.sh"
log=$(mktemp) out=$(mktemp)
# Per-request info records would measure the terminal, not the bridge.
KORVEL_LOG=warn "$bridge" --port 0 >"$out" 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; rm -f "$log" "$out"' EXIT
port=$(bridge_port "$out" "$pid") || { cat "$log" >&2; exit 1; }
url="http://127.0.0.1:$port/api/info"

tries=0
until curl -sf -o /dev/null "$url"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "bridge did not start:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.05
done

h2=$(h2load -n 200000 -c 8 -m 16 "$url")
echo "$h2" | grep -q "0 failed, 0 errored" || { echo "$h2" >&2; exit 1; }
h1=$(wrk -t2 -c8 -d10s "$url")

echo "HTTP/2   h2load -n 200000 -c 8 -m 16: $(echo "$h2" | sed -n 's/^finished in \([^,]*\), \([0-9.]*\) req\/s.*/\2 req\/s (\1)/p')"
echo "HTTP/1.1 wrk -t2 -c8 -d10s:           $(echo "$h1" | sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1 req\/s/p')"
