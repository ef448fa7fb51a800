#!/usr/bin/python3
"""Resident memory of korvel-bridge before, while and after N idle HTTP/2 connections
(the preface and SETTINGS, then no stream), and where it lies: the main heap, the other
anonymous mappings (malloc's per-thread arenas among them) and the rest (figures, not
assertions).

Usage: bench/h2_idle_memory.py BRIDGE_BINARY [--connections N] [--rounds R] [--env NAME=VALUE ...]

--env passes allocator settings to the bridge for comparison, e.g.
GLIBC_TUNABLES=glibc.malloc.arena_max=1.
"""
import argparse
import os
import resource
import socket
import subprocess
import time

from bridge_client import named_port

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS_FRAME = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def resident(pid):
    """Resident KiB in total, in [heap], in other anonymous mappings, and elsewhere."""
    parts = {"total": 0, "heap": 0, "anonymous": 0, "other": 0}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                name = fields[5] if len(fields) > 5 else ""
            elif fields[0] == "Rss:":
                kib = int(fields[1])
                parts["total"] += kib
                parts["heap" if name == "[heap]" else "anonymous" if name == "" else "other"] += kib
    return parts


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.05)


def show(label, parts):
    mib = {k: v / 1024 for k, v in parts.items()}
    print(f"{label:<32} {mib['total']:7.1f} MiB  (heap {mib['heap']:.1f}, other anonymous {mib['anonymous']:.1f}, "
          f"files and stacks {mib['other']:.1f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--env", action="append", default=[])
    args = ap.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.connections + 1000), hard))

    env = dict(os.environ, KORVEL_LOG="warn", **dict(e.split("=", 1) for e in args.env))
    proc = subprocess.Popen([args.binary, "--port", "0"], stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    try:
        if (port := named_port(proc)) is None:
            raise SystemExit(f"the bridge ended with status {proc.wait()} before it listened")
        baseline = descriptors(proc.pid)
        show("before", resident(proc.pid))
        for round in range(1, args.rounds + 1):
            clients = []
            for _ in range(args.connections):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(PREFACE + SETTINGS_FRAME)
                clients.append(s)
            # Each has its SETTINGS answered once its session is set up and waits.
            for s in clients:
                s.recv(4096)
            show(f"{args.connections} idle HTTP/2 connections", resident(proc.pid))
            for s in clients:
                s.close()
            wait_for(lambda: descriptors(proc.pid) <= baseline, "the connections to close")
            show("after they closed" + (f" (round {round})" if args.rounds > 1 else ""), resident(proc.pid))
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
