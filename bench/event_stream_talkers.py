#!/usr/bin/python3
"""Event-stream clients that go on sending after their request (figures, not assertions): N
clients each open GET /api/v1/events, read the first event, and then write as fast as the
bridge takes it, for as long as the bridge keeps the connection. Prints how soon after its
first byte each client's connection was closed, and the bridge's processor time over the
window, as a share of one core.

Usage: bench/event_stream_talkers.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--clients N] [--seconds S]
"""
import os
import socket
import statistics
import threading
import time

from bridge_client import Bridge, arguments

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The process's user and system time so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def talk(port, until, closed_after):
    """One client: its stream's first event, then bytes until the bridge closes or `until`."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"event: devices" not in data:
        data += s.recv(4096)
    s.setblocking(False)
    chunk = b"x" * 65536
    began = time.perf_counter()
    try:
        while time.perf_counter() < until:
            try:
                s.send(chunk)
            except BlockingIOError:
                pass
            try:
                if s.recv(65536) == b"":
                    break
            except BlockingIOError:
                pass
        else:
            return  # still open at the end of the window
    except (ConnectionResetError, BrokenPipeError):
        pass
    closed_after.append(time.perf_counter() - began)
    s.close()


def main():
    ap = arguments(__doc__)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()

    bridge = Bridge(args.binary, args.fake_library, env={"KORVEL_FAKE_HIDAPI_DEVICES": "bench/wallet=echo"})
    try:
        closed_after = []
        before = cpu_seconds(bridge.proc.pid)
        began = time.perf_counter()
        until = began + args.seconds
        clients = [threading.Thread(target=talk, args=(bridge.port, until, closed_after)) for _ in range(args.clients)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        time.sleep(max(0.0, until - time.perf_counter()))
        used = cpu_seconds(bridge.proc.pid) - before
        window = time.perf_counter() - began
        still_open = args.clients - len(closed_after)
        if closed_after:
            print(f"closed after the first byte: {len(closed_after)} of {args.clients}, median "
                  f"{statistics.median(closed_after) * 1000:.2f} ms, max {max(closed_after) * 1000:.2f} ms")
        if still_open:
            print(f"still open after {args.seconds:.0f} s: {still_open} of {args.clients}")
        print(f"bridge processor time over {window:.1f} s: {used:.2f} s, {used / window * 100:.1f}% of one core")
    finally:
        bridge.stop()


if __name__ == "__main__":
    main()
