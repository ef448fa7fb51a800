#!/usr/bin/python3
"""Latency of GET /api/v1/devices while a takeover waits for a wallet busy with an exchange
(figures, not assertions).

Usage: bench/takeover_wait.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--seconds S] [--clients N]

A page sends the wallet a message it does not answer; a second page opens the same wallet and
waits for it. For S seconds, N clients then list the wallets back to back, each request on a
fresh connection; then the wallet answers. Only requests made before it answers count: a
listing that waits for the takeover lasts until then.
"""
import threading
import time

from bridge_client import Bridge, RawPage, arguments, encoded, frame, summary, timed_get

WALLET = "bench/stalled"


def main():
    ap = arguments(__doc__)
    ap.add_argument("--seconds", type=float, default=3.0, help="at most 25: the page's socket times out at 30")
    ap.add_argument("--clients", type=int, default=4)
    args = ap.parse_args()

    bridge = Bridge(args.binary, args.fake_library, env={"KORVEL_LOG": "warn,korvel_bridge::web=info,korvel_bridge::usb=info"},
                    devices=[dict(path=WALLET, responder="none")])
    try:
        bridge.wait_for_log(f"Found Korvel02 at {WALLET}!")
        holder = RawPage(bridge, encoded(WALLET))
        holder.send_binary(frame(b"stalled"))
        assert bridge.fake.wait_for_writes(WALLET, 1)
        connected = bridge.stderr().count("Client connected")
        takeover = []  # its handshake is answered once the takeover completes
        taking = threading.Thread(target=lambda: takeover.append(RawPage(bridge, encoded(WALLET))))
        taking.start()
        bridge.wait_for_log("Client connected", connected + 1)

        answered_at = [None]
        latencies = []
        lock = threading.Lock()

        def client():
            while answered_at[0] is None:
                began = time.perf_counter()
                took = timed_get(bridge.port, "/api/v1/devices", args.seconds + 60)
                with lock:
                    if answered_at[0] is None or began < answered_at[0]:
                        latencies.append(took)

        clients = [threading.Thread(target=client) for _ in range(args.clients)]
        for c in clients:
            c.start()
        time.sleep(args.seconds)  # the window measured
        answered_at[0] = time.perf_counter()
        bridge.fake.push_report(WALLET, bridge.fake.written(WALLET)[0][1:])
        for c in clients:
            c.join()
        taking.join()
        assert takeover[0].status == 101
        print(summary(f"GET /api/v1/devices while a takeover waits ({args.clients} clients, "
                      f"{args.seconds:.0f} s)", latencies))
        holder.close()
        takeover[0].close()
    finally:
        bridge.stop()


if __name__ == "__main__":
    main()
