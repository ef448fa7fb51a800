#!/usr/bin/python3
"""What the presence detector costs while nothing happens (figures, not assertions): the
bridge with one wallet attached and no page, over S idle seconds, in CPU ticks, context
switches of all its threads and enumerations of the bus (its usb debug "scan:" records).

Usage: bench/presence_idle.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--seconds S]

The fake hidapi plays the wallet, so on a machine without udev the bridge polls; the same
figures with udev running come from the kernel tier (tests/kernel/run.sh).
"""
import os
import time

from bridge_client import Bridge, arguments

WALLET = "bench/idle"
SCAN = "korvel_bridge::usb] scan: "


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def context_switches(pid):
    """Voluntary and involuntary switches, summed over the process's threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


def main():
    ap = arguments(__doc__)
    ap.add_argument("--seconds", type=float, default=30.0)
    args = ap.parse_args()

    bridge = Bridge(args.binary, args.fake_library,
                    env={"KORVEL_LOG": "info,korvel_bridge::usb=debug", "KORVEL_FAKE_HIDAPI_DEVICES": f"{WALLET}=u2f"})
    try:
        bridge.wait_for_log(f"Found Korvel02 at {WALLET}!", timeout=60)
        time.sleep(1.0)  # start-up settles
        pid = bridge.proc.pid
        ticks, switches, scans = cpu_ticks(pid), context_switches(pid), bridge.stderr().count(SCAN)
        time.sleep(args.seconds)
        ticks, switches, scans = (cpu_ticks(pid) - ticks, context_switches(pid) - switches,
                                  bridge.stderr().count(SCAN) - scans)
        print(f"idle {args.seconds:.0f} s with one wallet attached: {ticks} CPU ticks "
              f"({ticks / os.sysconf('SC_CLK_TCK'):.2f} s), {switches} context switches, {scans} enumerations")
    finally:
        bridge.stop()


if __name__ == "__main__":
    main()
