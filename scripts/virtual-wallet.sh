#!/usr/bin/env bash
# Runs the real bridge with virtual Korvel02 wallets attached, for developing web pages
# without hardware. The wallets come from the fake hidapi preloaded into the bridge; they
# answer U2F HID PING, WINK, INIT and MSG (U2F_VERSION). --echo adds a device that sends
# every packet back unchanged.
# Usage: scripts/virtual-wallet.sh [--port N] [--wallets N] [--echo] | --help
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<USAGE
usage: $0 [--port N] [--wallets N] [--echo]
Builds the bridge and the fake hidapi in build-virtual-wallet/ and runs the bridge with
virtual Korvel02 wallets at virtual/korvel02-1, virtual/korvel02-2, ...
  --port N     listen on 127.0.0.1:N (default 8178)
  --wallets N  attach N virtual wallets (default 1)
  --echo       also attach virtual/echo-1, which sends every packet back unchanged
USAGE
}
misuse() { usage >&2; exit 1; }
number() { [[ "${1:-}" =~ ^[0-9]+$ ]] || misuse; }

port=8178 wallets=1 echo_device=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --port) number "${2:-}"; port=$2; shift 2 ;;
    --wallets) number "${2:-}"; wallets=$2; shift 2 ;;
    --echo) echo_device=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) misuse ;;
  esac
done

# The bridge and the fake hidapi only, in a build folder of their own.
scripts/install-deps.sh
cmake --preset virtual-wallet >/dev/null
cmake --build --preset virtual-wallet
build=build-virtual-wallet

devices=() paths=()
for ((i = 1; i <= wallets; i++)); do devices+=("virtual/korvel02-$i=u2f"); paths+=("virtual/korvel02-$i"); done
if [[ $echo_device -eq 1 ]]; then devices+=("virtual/echo-1=echo"); paths+=("virtual/echo-1 (echo)"); fi

{
  echo "virtual wallets: ${paths[*]:-none}"
  echo "list them: curl http://127.0.0.1:$port/api/v1/devices"
} >&2
export KORVEL_FAKE_HIDAPI_DEVICES
KORVEL_FAKE_HIDAPI_DEVICES=$(IFS=';'; echo "${devices[*]}")
LD_PRELOAD="$PWD/$build/fake_hidapi/libfake_hidapi.so" exec "$build/src/korvel-bridge" --port "$port"
