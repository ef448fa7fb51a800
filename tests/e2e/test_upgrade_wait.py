"""Socket requests that wait for a wallet another page holds, and whose clients give up:
each is dropped at once, so abandoned requests hold no descriptors."""
import base64
import os
import socket
import struct
import time

from conftest import descriptors

TIMEOUT = 30.0
PATH = "wallet/held"
DESCRIPTOR_SLACK = 5
UPGRADE = ("GET /api/v1/socket/wallet%2Fheld HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")


def upgrade_request():
    return UPGRADE.format(key=base64.b64encode(os.urandom(16)).decode()).encode()


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, f"closed during the handshake: {data!r}"
        data += chunk
    return data


def send_message(sock, payload):
    """One masked binary WebSocket message."""
    mask = os.urandom(4)
    sock.sendall(bytes([0x82, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what()
        time.sleep(0.01)


def test_requests_waiting_on_a_takeover_are_dropped_when_their_clients_go(played_bridge):
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="none")])
    bridge.wait_for_log(f"Found Korvel02 at {PATH}!", timeout=TIMEOUT)
    holder = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
    holder.sendall(upgrade_request())
    assert read_head(holder).startswith(b"HTTP/1.1 101 ")
    message = struct.pack(">IBH", 1, 0x83, 1) + b"\x00"
    send_message(holder, message)
    fake.wait_for_writes(PATH, 1, timeout=TIMEOUT)  # the wallet now holds the exchange

    pid = bridge.proc.pid
    baseline = descriptors(pid)
    peak = baseline
    for batch in range(4):
        waiting = []
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
            s.sendall(upgrade_request())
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
        wait_until(lambda: descriptors(pid) <= baseline + DESCRIPTOR_SLACK, 1.0,
                   lambda: f"batch {batch}: {descriptors(pid)} descriptors 1 s after the close, baseline {baseline}")
        print(f"\nbatch {batch}: {held} descriptors while 50 requests waited, back to {descriptors(pid)} "
              f"(baseline {baseline}) {time.monotonic() - closed_at:.3f} s after their close")
    assert fake.open_count(PATH) == 1  # none of them took the wallet

    # The held exchange ends; the wallet goes to a new page as after any takeover.
    fake.set_responder(PATH, "echo")
    fake.push_report(PATH, fake.written(PATH)[0][1:])
    page = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
    try:
        page.sendall(upgrade_request())
        assert read_head(page).startswith(b"HTTP/1.1 101 ")
        send_message(page, message)
        answer = page.recv(4096)
        assert answer[2:] == message, answer
    finally:
        page.close()
        holder.close()
    assert fake.double_open_violations() == 0
    assert bridge.proc.poll() is None
