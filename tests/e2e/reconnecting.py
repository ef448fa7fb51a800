"""Attackers that reconnect as soon as the bridge closes them, in a process of their own so
that the test's own client shares no interpreter with them.

    python3 reconnecting.py KIND PORT COUNT SEGMENT [PAUSE]

runs COUNT attackers of KIND against the bridge on PORT until its standard input closes;
each reconnects as soon as it is closed, or PAUSE seconds later.
Every tenth of a second, and once more at the end, it prints one JSON line: how many
connections have opened so far, and how many the bridge has closed.
Kinds: idle (sends nothing), slow-head (a request head, one byte a second), keep-alive (one
request, then nothing), http2 (the preface and SETTINGS, then no stream), takeover (a
WebSocket handshake for the wallet at SEGMENT, which waits while another page holds it)."""
import asyncio
import base64
import json
import os
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS_FRAME = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
KINDS = ("idle", "slow-head", "keep-alive", "http2", "takeover")


def opening(kind, segment):
    """What the attacker sends at once, and what it then trickles."""
    if kind == "slow-head":
        return b"GET /api/info HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", b"x" * 4096
    if kind == "keep-alive":
        return b"GET /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n", b""
    if kind == "http2":
        return PREFACE + SETTINGS_FRAME, b""
    if kind == "takeover":
        key = base64.b64encode(os.urandom(16))
        return (b"GET /api/v1/socket/" + segment.encode() + b" HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n"), b""
    return b"", b""


class Counts:
    opened = 0
    closed = 0


async def attacker(kind, port, segment, pause, counts, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.01)  # not taken (refused, reset): again, without spinning
            continue
        counts.opened += 1
        first, trickle = opening(kind, segment)
        try:
            writer.write(first)
            while not stop.is_set():
                try:
                    data = await asyncio.wait_for(reader.read(65536), 1.0 if trickle else None)
                except asyncio.TimeoutError:
                    writer.write(trickle[:1])
                    trickle = trickle[1:]
                    continue
                if not data:
                    break
            else:
                writer.close()
                return
        except OSError:
            pass  # reset: closed as well
        counts.closed += 1
        writer.close()
        if pause:
            await asyncio.sleep(pause)


def report(counts):
    print(json.dumps({"opened": counts.opened, "closed": counts.closed}), flush=True)


async def main(kind, port, count, segment, pause):
    counts = Counts()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not os.read(sys.stdin.fileno(), 1) else None)
    tasks = [asyncio.create_task(attacker(kind, port, segment, pause, counts, stop)) for _ in range(count)]
    while not stop.is_set():
        report(counts)
        try:
            await asyncio.wait_for(stop.wait(), 0.1)
        except asyncio.TimeoutError:
            pass
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    report(counts)


if __name__ == "__main__":
    kind, port, count, segment = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    assert kind in KINDS, kind
    asyncio.run(main(kind, port, count, segment, float(sys.argv[5]) if len(sys.argv) > 5 else 0.0))
