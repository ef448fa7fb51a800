# Sourced by the guests' run scripts: the QEMU machine they boot, and the skip when QEMU
# cannot start here.
#
# The guest's clock counts instructions (4 ns each, sleep skipped): the wallet's pace and every
# deadline in the guest keep step with the guest's own progress whatever load the host is
# under, and the figures are in that clock. /dev/kvm here is no hardware virtualisation, and
# one vCPU on the pc machine boots reliably.
#
# Usage: qemu_machine TIER MEMORY_MIB    sets the array `qemu`; exits 0 with "TIER: skipped: ..."
#                                        when QEMU is missing or cannot start
qemu_machine() {
    local tier=$1 memory=$2 probe
    qemu=(qemu-system-x86_64 -M pc -accel tcg -icount shift=2,sleep=off -cpu max -smp 1 -m "$memory"
          -nodefaults -no-user-config -display none -no-reboot)
    if ! command -v qemu-system-x86_64 >/dev/null; then
        echo "$tier: skipped: qemu-system-x86_64 is not installed (scripts/install-deps.sh --test installs it)"
        exit 0
    fi
    if ! probe=$(echo quit | timeout 30 "${qemu[@]}" -monitor stdio -S 2>&1); then
        echo "$tier: skipped: QEMU cannot start here: $probe"
        exit 0
    fi
}
