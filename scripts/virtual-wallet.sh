#!/usr/bin/env bash
# Runs the real bridge with virtual Korvel02 wallets attached, for developing web pages
# without hardware, and acts on a virtual bridge that runs: plugs a wallet in, unplugs it,
# presses its button, makes its reads or opens fail and mends them. The wallets come from the
# fake hidapi preloaded into the bridge; they speak U2F HID (PING, WINK, INIT, MSG) and answer
# U2F's VERSION, REGISTER and AUTHENTICATE with real P-256 keys, waiting for their owner's
# press where a real wallet does. --echo adds a device that sends every packet back unchanged.
# The commands reach the bridge's fake hidapi through a Unix socket in a directory of the
# user's own, closed to other users.
# Usage: scripts/virtual-wallet.sh --help
set -euo pipefail
# A build folder named by the caller is where the caller is.
given_build=""
if [[ -n ${KORVEL_VIRTUAL_WALLET_BUILD:-} ]]; then given_build=$(cd -- "$KORVEL_VIRTUAL_WALLET_BUILD" && pwd); fi
cd "$(dirname "$0")/.."

usage() {
  cat <<USAGE
usage: $0 [--port N] [--wallets N] [--echo] [--press-after MS|never]
       $0 [--port N] plug|unplug|press|fail-reads|fail-opens|mend N
Builds the bridge and the fake hidapi in build-virtual-wallet/ and runs the bridge with
virtual Korvel02 wallets at virtual/korvel02-1, virtual/korvel02-2, ... (serial numbers
KV0001, KV0002, ...)
  --port N          listen on 127.0.0.1:N (default 8178)
  --wallets N       attach N virtual wallets (default 1)
  --echo            also attach virtual/echo-1, which sends every packet back unchanged
  --press-after MS  answer a REGISTER or AUTHENTICATE that asks for the owner's presence MS
                    milliseconds after it came, as if the owner pressed then (default 2000);
                    never: only on the press command
Acts on wallet N (virtual/korvel02-N) of the virtual bridge that runs on that port:
  plug N        plug it in (plugged back, it is the same wallet: its keys and its counter)
  unplug N      unplug it
  press N       press its button: the request that waits for the owner is answered
  fail-reads N  make its reads fail, as when a wallet resets itself or its USB link fails
  fail-opens N  make opening it fail, as without permission on its device node
  mend N        make its reads and opens work again
KORVEL_VIRTUAL_WALLET_BUILD=DIR uses the bridge and the fake hidapi built in DIR as they are.
USAGE
}
misuse() { usage >&2; exit 1; }
number() { [[ "${1:-}" =~ ^[0-9]+$ ]] || misuse; }

port=8178 wallets=1 echo_device=0 press_after=2000 command="" wallet="" running_options=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --port) number "${2:-}"; port=$2; shift 2 ;;
    --wallets) number "${2:-}"; wallets=$2; running_options=1; shift 2 ;;
    --echo) echo_device=1; running_options=1; shift ;;
    --press-after) [[ "${2:-}" == never ]] || number "${2:-}"; press_after=$2; running_options=1; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    plug|unplug|press|fail-reads|fail-opens|mend)
      [[ $# -eq 2 && $running_options -eq 0 && "$2" =~ ^[1-9][0-9]*$ ]] || misuse
      command=$1 wallet=$2; shift 2 ;;
    *) misuse ;;
  esac
done

build=${given_build:-$PWD/build-virtual-wallet}
# One socket per port, in a directory that only this user may enter (the fake hidapi and its
# client refuse any other).
control_dir="${XDG_RUNTIME_DIR:-/tmp}/korvel-virtual-wallet-$(id -u)"
control_socket="$control_dir/$port.sock"
serial() { printf 'KV%04d' "$1"; }

if [[ -n $command ]]; then
  client="$build/fake_hidapi/fake_hidapi_control"
  [[ -x $client ]] || { echo "no virtual bridge was built in $build/: start one with $0" >&2; exit 1; }
  path="virtual/korvel02-$wallet"
  control() { "$client" "$control_socket" "{\"cmd\":\"$1\",\"path\":\"$path\"${2:+,$2}}"; }
  case $command in
    plug)
      control plug "\"responder\":\"u2f\",\"keep_responder\":true,\"serial_number\":\"$(serial "$wallet")\"" >/dev/null
      echo "plugged $path in" ;;
    unplug) control unplug >/dev/null; echo "unplugged $path" ;;
    press)
      answered=$(control press)
      if [[ $answered == true ]]; then
        echo "pressed $path: it answered the request that waited for its owner"
      else
        echo "pressed $path: no request waited for its owner"
      fi ;;
    fail-reads) control fail_reads '"fail":true' >/dev/null; echo "$path: its reads fail (mend $wallet ends it)" ;;
    fail-opens) control fail_open '"fail":true' >/dev/null; echo "$path: opening it fails (mend $wallet ends it)" ;;
    mend)
      control fail_reads '"fail":false' >/dev/null
      control fail_open '"fail":false' >/dev/null
      echo "$path: its reads and opens work again" ;;
  esac
  exit 0
fi

if [[ -z $given_build ]]; then
  # The bridge and the fake hidapi only, in a build folder of their own.
  scripts/install-deps.sh
  cmake --preset virtual-wallet >/dev/null
  cmake --build --preset virtual-wallet
fi

devices=() paths=()
for ((i = 1; i <= wallets; i++)); do
  devices+=("virtual/korvel02-$i=u2f:$(serial "$i")")
  paths+=("virtual/korvel02-$i")
done
if [[ $echo_device -eq 1 ]]; then devices+=("virtual/echo-1=echo"); paths+=("virtual/echo-1 (echo)"); fi

mkdir -p -m 700 "$control_dir"
here=$0
[[ $port == 8178 ]] || here="$0 --port $port"
{
  echo "virtual wallets: ${paths[*]:-none}"
  if [[ $port == 0 ]]; then
    echo "list them: curl http://127.0.0.1:PORT/api/v1/devices, PORT the one of the listening line below"
  else
    echo "list them: curl http://127.0.0.1:$port/api/v1/devices"
  fi
  if [[ $press_after == never ]]; then
    echo "a request that asks for the owner's presence waits for: $here press N"
  else
    echo "a request that asks for the owner's presence is answered after $press_after ms, or on: $here press N"
  fi
  echo "plug, unplug, fail and mend them: $here --help"
} >&2
export KORVEL_FAKE_HIDAPI_DEVICES KORVEL_FAKE_HIDAPI_LISTEN=$control_socket
KORVEL_FAKE_HIDAPI_DEVICES=$(IFS=';'; echo "${devices[*]}")
if [[ $press_after != never ]]; then export KORVEL_FAKE_HIDAPI_PRESS_AFTER_MS=$press_after; fi
LD_PRELOAD="$build/fake_hidapi/libfake_hidapi.so" exec "$build/src/korvel-bridge" --port "$port"
