#!/usr/bin/env bash
# Tests the real bridge on the real Linux HID stack: boots Debian's kernel in QEMU (software
# emulation) with a Korvel02 made by UHID and then one made as a USB gadget on dummy_hcd, runs
# build/src/korvel-bridge (linked against Debian's hidapi) in the guest with udev's daemon
# running, and once more with a UHID wallet and udev stopped, and drives it as pages would.
# Prints one line per check and figure, then "kernel: N passed, M failed".
# Exits 1 if a check failed or the guest did not finish, 0 with a notice if QEMU cannot start.
#
# Usage: tests/kernel/run.sh [BUILD_DIR]      (default: build, the default preset's folder)
# Environment: KORVEL_KERNEL_CACHE  where the guest's kernel, modules and tools are kept
#                                   (default: BUILD_DIR/kernel-guest)
#              KORVEL_JOBS          parallel compile jobs (default 4)
#              KORVEL_KERNEL_TIMEOUT seconds the guest may run (default 300)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:-$repo/build}")
cache=${KORVEL_KERNEL_CACHE:-$build/kernel-guest}
jobs=${KORVEL_JOBS:-4}
timeout_s=${KORVEL_KERNEL_TIMEOUT:-300}
bridge="$build/src/korvel-bridge"

source "$here/qemu.sh"
qemu_machine kernel 512
if [[ ! -x "$bridge" ]]; then
    echo "kernel: $bridge is missing; build it first (cmake --preset default && cmake --build --preset default)" >&2
    exit 1
fi

echo "=== kernel: guest parts (cached in $cache)"
"$here/build-guest.sh" "$cache"
echo "=== kernel: the wallet and the checks"
cmake -S "$here" -B "$build/kernel-tools" -G Ninja >/dev/null
cmake --build "$build/kernel-tools" -j "$jobs" >/dev/null

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,etc/udev/rules.d}
cp "$cache/busybox" "$build/kernel-tools/korvel-wallet" "$build/kernel-tools/kernel-checks" "$bridge" "$root/bin/"
cp "$here/guest/init" "$root/init"
cp "$here/guest/session" "$here/guest/wallet" "$root/bin/"
cp -r "$cache/modules" "$root/modules"
cp -a "$cache/udev/." "$root/"
cp "$repo/packaging/70-korvel02.rules" "$root/etc/udev/rules.d/"
"$here/copy-libs.sh" "$root" "$bridge" "$build/kernel-tools/kernel-checks"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$build/kernel-initramfs.cpio"

echo "=== kernel: booting the guest (QEMU, software emulation)"
passed=0 failed=0 sessions=0 done=0
start=$EPOCHREALTIME last=$start
while IFS= read -r line; do
    line=${line%$'\r'}
    echo "$line"
    case "$line" in
        "ok "*) passed=$((passed + 1)); last=$EPOCHREALTIME ;;
        "not ok "*) failed=$((failed + 1)); last=$EPOCHREALTIME ;;
        "figure "*) last=$EPOCHREALTIME ;;
        "guest: session "*" ended with status 0") sessions=$((sessions + 1)) ;;
        "guest: checks done") done=1 ;;
    esac
done < <(timeout "$timeout_s" "${qemu[@]}" -serial stdio -kernel "$cache/vmlinux" \
             -initrd "$build/kernel-initramfs.cpio" \
             -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off cryptomgr.notests" </dev/null 2>&1)

awk -v a="$start" -v b="$last" 'BEGIN { printf "kernel: %.1f s from QEMU start to the last result\n", b - a }'
if [[ $done -ne 1 ]]; then
    echo "kernel: the guest did not finish (time-out after $timeout_s s, or a crash)"
    failed=$((failed + 1))
elif [[ $sessions -ne 3 ]]; then
    echo "kernel: $((3 - sessions)) session(s) did not end cleanly"
    failed=$((failed + 1))
fi
echo "kernel: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
