#!/usr/bin/python3
"""What a page that reads the event stream slowly gets while wallets come and go fast (figures,
not assertions): 100 wallets with long names, so that an event is about 25 KB, 20 plugs and
unplugs a second for N seconds, and a page reading GET /api/v1/events at 20 KiB/s. Once the
churn ends, one more wallet is plugged: how many bytes the page reads, and how long it takes,
before the event that shows it, and whether the stream stayed open.

Usage: bench/slow_reader.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--seconds 30] [--rate 20480]

The short form of the same check runs in CI: tests/e2e/test_events.py, the slow reader test.
"""
import socket
import time

from bridge_client import Bridge, arguments, encoded
from slowreader import SlowReader
from test_events import LONG_NAME, churn


def main():
    ap = arguments(__doc__)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--rate", type=int, default=20 * 1024)
    ap.add_argument("--receive-buffer", type=int, default=None,
                    help="the reader's socket receive buffer in bytes (default: the system's)")
    args = ap.parse_args()

    paths = [f"{LONG_NAME}{i:03}" for i in range(100)]
    bridge = Bridge(args.binary, args.fake_library, devices=[dict(path=p) for p in paths])
    reader = SlowReader(bridge.port, rate=args.rate, receive_buffer=args.receive_buffer)
    try:
        began = time.monotonic()
        churn(bridge.fake, paths, args.seconds)
        churned = time.monotonic() - began
        marker = "final" + LONG_NAME
        behind = reader.received()
        plugged = time.monotonic()
        bridge.fake.plug(marker)
        end, seen = reader.wait_for(encoded(marker).encode(), timeout=300)
        read = reader.received()
        events = reader.data.count(b"\nevent: devices\n")
        buffer = reader.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        print(f"{churned:.1f} s of churn at 20 plugs and unplugs a second, read at {args.rate} B/s "
              f"(receive buffer {buffer} B): "
              f"{events} events ({read} bytes) read; after the churn, {end - behind} bytes and "
              f"{seen - plugged:.2f} s until the newest state; stream {'closed' if reader.ended else 'open'}")
    finally:
        reader.close()
        bridge.stop()


if __name__ == "__main__":
    main()
