"""Socket requests that wait for a wallet another page holds, and whose clients give up:
each is dropped at once, so abandoned requests hold no descriptors."""
import socket
import time

import pytest

from conftest import PERSONALITIES, descriptors
from test_relay import frame, masked, read_head, upgrade_request

TIMEOUT = 30.0
PATH = "wallet/held"
SEGMENT = "wallet%2Fheld"
DESCRIPTOR_SLACK = 5

pytestmark = pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)


def test_requests_waiting_on_a_takeover_are_dropped_when_their_clients_go(played_bridge):
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="none")])
    bridge.wait_for_log(f"Found Korvel02 at {PATH}!", timeout=TIMEOUT)
    holder = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
    holder.sendall(upgrade_request(SEGMENT))
    assert read_head(holder).startswith(b"HTTP/1.1 101 ")
    message = frame(b"\x00")
    holder.sendall(masked(0x2, message))
    fake.wait_for_writes(PATH, 1, timeout=TIMEOUT)  # the wallet now holds the exchange

    pid = bridge.proc.pid
    baseline = descriptors(pid)
    peak = baseline
    for batch in range(4):
        waiting = []
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
            s.sendall(upgrade_request(SEGMENT))
            waiting.append(s)
        # Each request is waiting for the wallet once the bridge has seen its client.
        for s in waiting:
            bridge.wait_for_log(f"Client connected: 127.0.0.1:{s.getsockname()[1]}", timeout=TIMEOUT)
        held = descriptors(pid)
        peak = max(peak, held)
        assert held >= baseline + len(waiting) - DESCRIPTOR_SLACK, (baseline, held)
        for s in waiting:
            s.close()
        closed_at = time.monotonic()
        assert fake.wait_until(lambda: descriptors(pid) <= baseline + DESCRIPTOR_SLACK, timeout=1.0, interval=0.01), \
            f"batch {batch}: {descriptors(pid)} descriptors 1 s after the close, baseline {baseline}"
        print(f"\nbatch {batch}: {held} descriptors while 50 requests waited, back to {descriptors(pid)} "
              f"(baseline {baseline}) {time.monotonic() - closed_at:.3f} s after their close")
    assert fake.open_count(PATH) == 1  # none of them took the wallet

    # The held exchange ends; the wallet goes to a new page as after any takeover.
    fake.set_responder(PATH, "echo")
    fake.push_report(PATH, fake.written(PATH)[0][1:])
    page = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
    try:
        page.sendall(upgrade_request(SEGMENT))
        assert read_head(page).startswith(b"HTTP/1.1 101 ")
        page.sendall(masked(0x2, message))
        answer = page.recv(4096)
        assert answer[2:] == message, answer
    finally:
        page.close()
        holder.close()
    assert fake.double_open_violations() == 0
    assert bridge.proc.poll() is None
