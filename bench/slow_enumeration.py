#!/usr/bin/python3
"""GET /api/info and a page's round trip while every enumeration of the bus takes 1 s
(figures, not assertions).

Usage: bench/slow_enumeration.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--seconds S] [--delay-ms D]

The fake hidapi (this tree's: it has the delay) plays one echoing wallet, so the presence
detector polls without end: an enumeration of D ms, 200 ms of sleep, the next. For S seconds
one client asks /api/info back to back, each request on a fresh connection, while a page
exchanges 57-byte messages with the wallet.

/api/info is asked at a fixed rate, whether earlier requests have been answered or not, so
that the figures tell what a client asking at any moment meets; a request's latency is
counted from the moment it was due.
"""
import concurrent.futures
import threading
import time

from bridge_client import Bridge, RawPage, arguments, encoded, frame, summary, timed_get

WALLET = "bench/echo"


def main():
    ap = arguments(__doc__)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--delay-ms", type=int, default=1000)
    ap.add_argument("--rate", type=float, default=100.0, help="/api/info requests per second")
    args = ap.parse_args()

    bridge = Bridge(args.binary, args.fake_library,
                    env={"KORVEL_LOG": "warn,korvel_bridge::usb=info", "KORVEL_FAKE_HIDAPI_DEVICES": f"{WALLET}=echo",
                         "KORVEL_FAKE_HIDAPI_ENUMERATION_DELAY_MS": str(args.delay_ms)})
    try:
        bridge.wait_for_log(f"Found Korvel02 at {WALLET}!", timeout=60)
        page = RawPage(bridge, encoded(WALLET))
        assert page.status == 101
        message = frame(bytes(57))
        ends = time.perf_counter() + args.seconds
        info, exchanges = [], []

        def exchange():
            while time.perf_counter() < ends:
                began = time.perf_counter()
                page.send_binary(message)
                if page.recv() != message:
                    raise RuntimeError("wrong answer")
                exchanges.append(time.perf_counter() - began)

        def ask(due):
            while time.perf_counter() < due:
                time.sleep(due - time.perf_counter())
            timed_get(bridge.port, "/api/info", 60)
            info.append(time.perf_counter() - due)

        paging = threading.Thread(target=exchange)
        paging.start()
        first = time.perf_counter()
        count = int(args.seconds * args.rate)
        with concurrent.futures.ThreadPoolExecutor(max_workers=256) as pool:
            for f in [pool.submit(ask, first + i / args.rate) for i in range(count)]:
                f.result()
        paging.join()
        page.close()
        print(summary(f"GET /api/info, enumerations of {args.delay_ms} ms", info))
        print(summary(f"page round trip (57 bytes), enumerations of {args.delay_ms} ms", exchanges))
    finally:
        bridge.stop()


if __name__ == "__main__":
    main()
