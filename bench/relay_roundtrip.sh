#!/bin/sh
# Round trip of single frames through the bridge to an echo wallet (the fake hidapi, no
# control socket), beside the same client against a plain Beast echo server on loopback
# (the transport floor): 57-byte payloads (one 64-byte packet) and 7,019-byte payloads
# (119 packets). The bridge logs at its default level, to a file. The build directory may
# also be a flat folder of the binaries (as /work/baseline is).
#
#   bench/relay_roundtrip.sh [build dir] [exchanges]
#   KORVEL_LOG=warn bench/relay_roundtrip.sh ...     # without the per-message records
set -eu

build=${1:-build}
exchanges=${2:-10000}
bin() { if [ -e "$build/$2" ]; then echo "$build/$2"; else echo "$build/$1/$2"; fi; }
bridge=$(bin src korvel-bridge)
fake=$(realpath "$(bin fake_hidapi libfake_hidapi.so)")
client=$(bin bench ws_roundtrip)
echo_server=$(bin bench ws_echo_server)
for f in "$bridge" "$fake" "$client" "$echo_server"; do
    [ -e "$f" ] || { echo "$f is not built" >&2; exit 1; }
done

. "$(dirname "$0")/listening.sh"
work=$(mktemp -d)
pids=
trap 'kill $pids 2>/dev/null; rm -rf "$work"' EXIT

LD_PRELOAD=$fake KORVEL_FAKE_HIDAPI_DEVICES="bench/echo=echo" \
    "$bridge" --port 0 >"$work/stdout" 2>"$work/stderr" &
pids="$pids $!"
port=$(bridge_port "$work/stdout" $!) || { cat "$work/stderr" >&2; exit 1; }
"$echo_server" >"$work/echo_port" &
pids="$pids $!"

tries=0
until curl -sf "http://127.0.0.1:$port/api/v1/devices" | grep -q 'bench%2Fecho' && [ -s "$work/echo_port" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "bridge or echo server did not start:" >&2; cat "$work/stderr" >&2; exit 1; }
    sleep 0.05
done
echo_port=$(cat "$work/echo_port")

median() { sed -n 's/.*median *\([0-9.]*\) us.*/\1/p'; }
for size in 57 7019; do
    floor=$("$client" "$echo_port" / "$size" "$exchanges")
    relay=$("$client" "$port" /api/v1/socket/bench%2Fecho "$size" "$exchanges")
    echo "floor  $floor"
    echo "bridge $relay"
    f=$(echo "$floor" | median)
    r=$(echo "$relay" | median)
    awk -v f="$f" -v r="$r" 'BEGIN { printf "       median: bridge %.2fx the floor, %.1f us added\n", r / f, r - f }'
done
echo "bridge stderr: $(wc -c <"$work/stderr") bytes of log"
