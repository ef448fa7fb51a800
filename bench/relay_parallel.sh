#!/bin/sh
# Aggregate exchange rate through the bridge with 16 echo wallets and 16 pages at once,
# each page on its own wallet, against one page on one wallet, for 57-byte payloads (one
# 64-byte packet) and 7,019-byte payloads (119 packets). The bridge logs at its default
# level, to a file. The build directory may also be a flat folder of the binaries.
#
#   bench/relay_parallel.sh [build dir] [exchanges per page]
set -eu

build=${1:-build}
exchanges=${2:-3000}
wallets=16
bin() { if [ -e "$build/$2" ]; then echo "$build/$2"; else echo "$build/$1/$2"; fi; }
bridge=$(bin src korvel-bridge)
fake=$(realpath "$(bin fake_hidapi libfake_hidapi.so)")
client=${KORVEL_WS_THROUGHPUT:-$(bin bench ws_throughput)}
for f in "$bridge" "$fake" "$client"; do
    [ -e "$f" ] || { echo "$f is not built" >&2; exit 1; }
done

. "$(dirname "$0")/listening.sh"
work=$(mktemp -d)
pids=
trap 'kill $pids 2>/dev/null; rm -rf "$work"' EXIT

devices=
for i in $(seq 1 $wallets); do devices="$devices${devices:+;}bench/echo$i=echo"; done
LD_PRELOAD=$fake KORVEL_FAKE_HIDAPI_DEVICES="$devices" "$bridge" --port 0 >"$work/stdout" 2>"$work/stderr" &
pids="$pids $!"
port=$(bridge_port "$work/stdout" $!) || { cat "$work/stderr" >&2; exit 1; }
tries=0
until curl -sf "http://127.0.0.1:$port/api/v1/devices" | grep -q "bench%2Fecho$wallets\""; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "bridge did not start:" >&2; cat "$work/stderr" >&2; exit 1; }
    sleep 0.05
done

rate() { sed -n 's/.*: *\([0-9]*\) exchanges\/s.*/\1/p'; }
for size in 57 7019; do
    one=$("$client" "$port" /api/v1/socket/bench%2Fecho 1 "$size" "$exchanges")
    many=$("$client" "$port" /api/v1/socket/bench%2Fecho "$wallets" "$size" "$exchanges")
    echo "one   $one"
    echo "many  $many"
    awk -v a="$(echo "$one" | rate)" -v b="$(echo "$many" | rate)" \
        'BEGIN { printf "       %d pages on %d wallets: %.1fx the rate of one\n", '"$wallets"', '"$wallets"', b / a }'
done
