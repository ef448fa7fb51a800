#!/usr/bin/python3
"""Start-up time, idle memory and idle CPU of korvel-bridge (figures, not assertions).

Usage: bench/startup_and_idle.py BRIDGE_BINARY [--runs N] [--idle-seconds S]
"""
import argparse
import os
import statistics
import subprocess
import time

from bridge_client import named_port


def start(binary):
    """A bridge on a port of the system's choosing, and the time from its start until it listens."""
    began = time.perf_counter()
    proc = subprocess.Popen([binary, "--port", "0"], stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if named_port(proc) is None:
        raise RuntimeError(f"the bridge ended with status {proc.wait()} before it listened")
    return proc, time.perf_counter() - began


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--idle-seconds", type=float, default=30.0)
    args = ap.parse_args()

    times = []
    for _ in range(args.runs):
        proc, elapsed = start(args.binary)
        times.append(elapsed * 1000)
        proc.kill()
        proc.wait()
    print(f"exec to accepting: median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms over {args.runs} runs")

    proc, _ = start(args.binary)
    time.sleep(6.0)  # the start-up polling run ends after a little over 5 s
    before = cpu_seconds(proc.pid)
    time.sleep(args.idle_seconds)
    used = cpu_seconds(proc.pid) - before
    print(f"resident memory idle: {rss_kib(proc.pid) / 1024:.1f} MiB")
    print(f"CPU time over {args.idle_seconds:.0f} idle seconds: {used:.2f} s")
    proc.kill()
    proc.wait()


if __name__ == "__main__":
    main()
