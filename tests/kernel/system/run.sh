#!/usr/bin/env bash
# Tests the bridge's package as a user installs it: boots Debian 12's kernel in QEMU (software
# emulation) into a Debian 12 system with systemd as PID 1, made from Debian's own packages,
# where a user is logged in on seat0; installs the .deb that `cpack -G DEB` makes from the
# default build with dpkg -i, plugs a Korvel02 made as a USB gadget on dummy_hcd, uses the
# user socket and service as the README says, with a second user, and removes the package. Prints one line per check, then
# "system: N passed, M failed". Exits 1 if a check failed or the guest did not finish, 0 with
# a notice if QEMU cannot start.
#
# Usage: tests/kernel/system/run.sh [BUILD_DIR]      (default: build, the default preset's folder)
# Environment: KORVEL_KERNEL_CACHE   where the guests' parts are kept (default: BUILD_DIR/kernel-guest)
#              KORVEL_JOBS           parallel compile jobs (default 4)
#              KORVEL_SYSTEM_TIMEOUT seconds the guest may run (default 400)
#              KORVEL_SYSTEM_BREAK   by hand only, to see a check fail: installs a package broken
#                                    in one way: uaccess (the udev rule without its uaccess tag),
#                                    restart (the unit with Restart=no), leftover (a postinst
#                                    that leaves a file behind), enable (a postinst that enables
#                                    no socket), loopback (the socket on every address, which the
#                                    bridge refuses), stop (a prerm that leaves the users' sockets
#                                    listening), purge (a postrm that leaves them enabled) or
#                                    system (the socket for system users too)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kernel_tier=$(dirname "$here")
repo=$(cd "$kernel_tier/../.." && pwd)
build=$(realpath -m "${1:-$repo/build}")
cache=${KORVEL_KERNEL_CACHE:-$build/kernel-guest}
jobs=${KORVEL_JOBS:-4}
timeout_s=${KORVEL_SYSTEM_TIMEOUT:-400}
broken=${KORVEL_SYSTEM_BREAK:-}

# systemd, the user's manager and the bridge want more memory than the busybox guest.
source "$kernel_tier/qemu.sh"
qemu_machine system 1024
if [[ ! -f "$build/CPackConfig.cmake" ]]; then
    echo "system: $build is not a build folder; build it first (cmake --preset default && cmake --build --preset default)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "=== system: the package (cpack -G DEB)"
cpack -G DEB -B "$work/cpack" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
deb=$(echo "$work"/cpack/korvel-bridge_*.deb)
if [[ -n "$broken" ]]; then
    echo "system: installing a package broken on purpose: $broken"
    dpkg-deb -R "$deb" "$work/unpacked"
    units="$work/unpacked/usr/lib/systemd/user"
    case "$broken" in
        uaccess) sed -i 's/, *TAG+="uaccess"//' "$work/unpacked/usr/lib/udev/rules.d/70-korvel02.rules" ;;
        restart) sed -i 's/^Restart=.*/Restart=no/' "$units/korvel-bridge.service" ;;
        leftover) echo 'cp /usr/lib/udev/rules.d/70-korvel02.rules /etc/udev/rules.d/' >>"$work/unpacked/DEBIAN/postinst" ;;
        enable) sed -i '/deb-systemd-helper --user enable/d' "$work/unpacked/DEBIAN/postinst" ;;
        loopback) sed -i 's/^ListenStream=127.0.0.1:/ListenStream=0.0.0.0:/' "$units/korvel-bridge.socket" ;;
        stop) sed -i 's/^\( *\)deb-systemd-invoke --user stop.*/\1:/' "$work/unpacked/DEBIAN/prerm" ;;
        purge) sed -i '/deb-systemd-helper --user purge/d' "$work/unpacked/DEBIAN/postrm" ;;
        system) sed -i '/^ConditionUser=/d' "$units/korvel-bridge.socket" ;;
        *) echo "system: KORVEL_SYSTEM_BREAK is uaccess, restart, leftover, enable, loopback, stop, purge or" \
               "system, not '$broken'" >&2; exit 1 ;;
    esac
    dpkg-deb -b "$work/unpacked" "$deb" >/dev/null
fi

echo "=== system: guest parts (cached in $cache)"
"$kernel_tier/build-guest.sh" "$cache"
"$here/build-system.sh" "$cache/system" "$deb"
cmake -S "$kernel_tier" -B "$build/kernel-tools" -G Ninja >/dev/null
cmake --build "$build/kernel-tools" -j "$jobs" >/dev/null

# The run's own files, unpacked by the kernel over the cached system: the checks and the unit
# that starts them, the autologin, the package, the wallet and the pages.
run="$work/run"
lib="$run/usr/local/lib/korvel-checks"
cp -r "$here/overlay" "$run"
mkdir -p "$run/usr/local/bin" "$run/root" "$run/etc/udev/rules.d"
cp "$deb" "$run/root/"
cp -r "$cache/modules" "$lib/modules"
cp "$kernel_tier/guest/wallet" "$build/kernel-tools/korvel-wallet" "$build/kernel-tools/system/system-page" \
    "$run/usr/local/bin/"
units="$run/etc/systemd/system"
mkdir -p "$units/multi-user.target.wants"
ln -s ../korvel-checks.service "$units/multi-user.target.wants/"
# The serial line carries the results, not a login prompt; the timers would only compete with
# the checks for the one emulated processor; binfmt_misc's automount needs a module the guest
# does not have.
for unit in serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer \
            fstrim.timer proc-sys-fs-binfmt_misc.automount; do
    ln -s /dev/null "$units/$unit"
done
# systemd's own rule gives the seat's user every FIDO security token, and the wallet's report
# descriptor is one: masked, so that the ACL the checks see is the package's rule's doing.
ln -s /dev/null "$run/etc/udev/rules.d/60-fido-id.rules"
(cd "$run" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/run.cpio"
cat "$cache/system/root.cpio" "$work/run.cpio" >"$work/initramfs.cpio"

echo "=== system: booting the guest (QEMU, software emulation)"
passed=0 failed=0 done=0
start=$EPOCHREALTIME session=""
while IFS= read -r line; do
    line=${line%$'\r'}
    echo "$line"
    case "$line" in
        "ok "*) passed=$((passed + 1)) ;;
        "not ok "*) failed=$((failed + 1)) ;;
        "guest: session active on seat0") session=$EPOCHREALTIME ;;
        "guest: checks done") done=1 ;;
    esac
done < <(timeout "$timeout_s" "${qemu[@]}" -serial stdio -kernel "$cache/vmlinux" \
             -initrd "$work/initramfs.cpio" \
             -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off cryptomgr.notests rdinit=/sbin/init systemd.show_status=error" \
             </dev/null 2>&1)

awk -v a="$start" -v b="${session:-$start}" -v c="$EPOCHREALTIME" 'BEGIN {
    printf "system: %.1f s from QEMU start to the logged-in session, %.1f s to the end\n", b - a, c - a }'
if [[ $done -ne 1 ]]; then
    echo "system: the guest did not finish (time-out after $timeout_s s, or a crash)"
    failed=$((failed + 1))
fi
echo "system: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
