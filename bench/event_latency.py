#!/usr/bin/python3
"""How soon an open event stream hears of a plug and an unplug where the bridge has no device
events and polls (figures, not assertions): a wallet is plugged and unplugged N times while a
page reads GET /api/v1/events, each time from the fake's reply to the event's arrival.

Usage: bench/event_latency.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--plugs N]

The fake hidapi plays the bus, so the figures are those of polling every 200 ms; with udev
they come from the kernel tier (tests/kernel/run.sh).
"""
import random
import statistics
import time

from bridge_client import Bridge, arguments
from eventstream import EventStream

WALLET = "bench/plugged"


def main():
    ap = arguments(__doc__)
    ap.add_argument("--plugs", type=int, default=20)
    args = ap.parse_args()

    # A device that is no wallet, so that the fake is played from the start.
    bridge = Bridge(args.binary, args.fake_library, devices=[dict(path="bench/other", vendor_id=0x1234)])
    events = EventStream(bridge.port)
    try:
        assert events.next_event()["data"]["devices"] == []
        latencies = {"plug": [], "unplug": []}
        for _ in range(args.plugs):
            for kind, change, listed in (("plug", bridge.fake.plug, 1), ("unplug", bridge.fake.unplug, 0)):
                # Anywhere in the polling interval, as a user's hand would be.
                time.sleep(random.uniform(0.0, 0.2))
                change(WALLET)
                began = time.perf_counter()
                assert len(events.next_event()["data"]["devices"]) == listed
                latencies[kind].append(time.perf_counter() - began)
        for kind, seconds in latencies.items():
            print(f"{kind} to event over {args.plugs}: median {statistics.median(seconds) * 1000:.0f} ms, "
                  f"max {max(seconds) * 1000:.0f} ms")
    finally:
        events.close()
        bridge.stop()


if __name__ == "__main__":
    main()
