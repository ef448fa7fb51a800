#!/usr/bin/python3
"""Start-up time, idle memory and idle CPU of korvel-bridge (figures, not assertions).

Usage: bench/startup_and_idle.py BRIDGE_BINARY [--runs N] [--idle-seconds S]
"""
import argparse
import os
import socket
import statistics
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, port):
    began = time.perf_counter()
    proc = subprocess.Popen([binary, "--port", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return proc, time.perf_counter() - began
        except OSError:
            time.sleep(0.0002)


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
        proc, elapsed = start(args.binary, free_port())
        times.append(elapsed * 1000)
        proc.kill()
        proc.wait()
    print(f"exec to accepting: median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms over {args.runs} runs")

    proc, _ = start(args.binary, free_port())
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
