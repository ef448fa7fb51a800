#!/bin/sh
# A 64-byte exchange (57 payload bytes, one packet each way) with 16 echo wallets attached,
# while the bridge scans the bus every 200 ms beside it (the polling fallback, as without
# udev), and again where it follows device events and scans nothing: in a mount namespace of
# its own that shows it a udev control socket, on an otherwise quiet netlink (no event comes).
# Prints median, p99 and mean of each (the bridge at its default log level), what the scans
# add to the p99, and the scans made during 10,000 exchanges (counted from the usb target's
# debug records, in a run of its own). Needs root (for the namespace); the build directory may
# also be a flat folder of the binaries.
#
#   bench/exchange_while_scanning.sh [build dir] [exchanges] [runs]
set -eu

build=${1:-build}
exchanges=${2:-20000}
runs=${3:-3}
wallets=16
bin() { if [ -e "$build/$2" ]; then echo "$build/$2"; else echo "$build/$1/$2"; fi; }
bridge=$(realpath "$(bin src korvel-bridge)")
fake=$(realpath "$(bin fake_hidapi libfake_hidapi.so)")
client=$(bin bench ws_roundtrip)
for f in "$bridge" "$fake" "$client"; do
    [ -e "$f" ] || { echo "$f is not built" >&2; exit 1; }
done

work=$(mktemp -d)
pid=
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
devices=
for i in $(seq 1 $wallets); do devices="$devices${devices:+;}bench/echo$i=echo"; done

# Starts the bridge on a port of the system's choosing, plainly or where udev seems to run,
# with the log filter $2.
start() {
    : >"$work/stdout"
    if [ "$1" = events ]; then
        LD_PRELOAD=$fake KORVEL_FAKE_HIDAPI_DEVICES="$devices" KORVEL_LOG=$2 \
            unshare --mount --propagation private sh -c \
            'mount -t tmpfs none /run && mkdir /run/udev && : >/run/udev/control && exec "$0" --port 0' \
            "$bridge" >"$work/stdout" 2>"$work/stderr" &
    else
        LD_PRELOAD=$fake KORVEL_FAKE_HIDAPI_DEVICES="$devices" KORVEL_LOG=$2 \
            "$bridge" --port 0 >"$work/stdout" 2>"$work/stderr" &
    fi
    pid=$!
    tries=0
    until port=$(sed -n 's|^listening on http://127.0.0.1:||p' "$work/stdout") && [ -n "$port" ] &&
        curl -sf "http://127.0.0.1:$port/api/v1/devices" | grep -q "bench%2Fecho$wallets\""; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || { echo "bridge did not start:" >&2; cat "$work/stderr" >&2; exit 1; }
        sleep 0.05
    done
}

stop() {
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

p99() { sed -n 's/.*p99 *\([0-9.]*\) us.*/\1/p'; }
for mode in polling events; do
    start "$mode" info,korvel_bridge::usb=debug
    before=$(grep -c "scan: " "$work/stderr" || true)
    "$client" "$port" /api/v1/socket/bench%2Fecho1 57 10000 >/dev/null
    echo "$mode: $(($(grep -c "scan: " "$work/stderr" || true) - before)) scans during 10000 exchanges"
    stop
done
for run in $(seq 1 "$runs"); do
    for mode in polling events; do
        start "$mode" info
        line=$("$client" "$port" /api/v1/socket/bench%2Fecho1 57 "$exchanges")
        echo "run $run, $mode: $line"
        eval "p99_$mode=$(echo "$line" | p99)"
        stop
    done
    awk -v a="$p99_polling" -v b="$p99_events" 'BEGIN { printf "run '"$run"': the scans add %.1f us to the p99\n", a - b }'
done
