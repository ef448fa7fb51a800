"""The end of the run loop with work in flight, through the real binary with the fake hidapi
preloaded: enumeration starts to fail while pages hold wallets, event streams are open, a
takeover waits or idle HTTP/2 connections are kept. In every case the bridge ends with
status 0 after "Usb poller died", every page sees its socket closed, and the fake, at the
process's exit, saw every handle it gave out closed exactly once. scripts/repeat-e2e.sh runs
this 100 times in a row."""
import socket

import pytest

from test_abuse import raise_own_limit
from test_events import closed_by_the_bridge
from test_http2 import END_HEADERS, END_STREAM, HEADERS, PREFACE, SETTINGS, frame as h2_frame, request_block
from test_relay import frame, masked, read_head, upgrade_request

TIMEOUT = 30.0
WALLETS = 16


def segment(path):
    return path.replace("/", "%2F")


def connect(bridge, first):
    s = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
    s.sendall(first)
    return s


def until(sock, done):
    """Reads until done(what came) holds; returns what came."""
    data = b""
    while not done(data):
        chunk = sock.recv(65536)
        assert chunk, f"closed early, after {data!r}"
        data += chunk
    return data


def held_wallets(bridge, fake, mid_exchange):
    """A page on each wallet; the first `mid_exchange` of them wait for an answer that the
    wallet never sends."""
    pages = []
    for i in range(WALLETS):
        path = f"wallet/{i}"
        page = connect(bridge, upgrade_request(segment(path)))
        assert read_head(page).startswith(b"HTTP/1.1 101 ")
        pages.append(page)
        if i < mid_exchange:
            page.sendall(masked(0x2, frame(b"never answered")))
            assert fake.wait_for_writes(path, 1, timeout=TIMEOUT)
        else:
            page.sendall(masked(0x2, frame(b"answered")))
            assert until(page, lambda d: len(d) >= 2 + len(frame(b"answered")))[2:] == frame(b"answered")
    return pages


def event_streams(bridge, fake):
    """64 event streams: 32 over HTTP/1.1, and 32 on four HTTP/2 connections."""
    request = f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{bridge.port}\r\n\r\n".encode()
    sockets = [connect(bridge, request) for _ in range(32)]
    for s in sockets:
        assert until(s, lambda d: b"event: devices" in d).startswith(b"HTTP/1.1 200 ")
    for _ in range(4):
        s = connect(bridge, PREFACE + h2_frame(SETTINGS, 0, 0) + b"".join(
            h2_frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, request_block("/api/v1/events")) for i in range(8)))
        until(s, lambda d: d.count(b"event: devices") >= 8)
        sockets.append(s)
    return sockets


def waiting_takeover(bridge, fake):
    """A page whose exchange the wallet never answers, and a newer page that waits for it."""
    holder = connect(bridge, upgrade_request(segment("wallet/0")))
    assert read_head(holder).startswith(b"HTTP/1.1 101 ")
    holder.sendall(masked(0x2, frame(b"never answered")))
    assert fake.wait_for_writes("wallet/0", 1, timeout=TIMEOUT)
    taker = connect(bridge, upgrade_request(segment("wallet/0")))
    bridge.wait_for_log("Waiting for the holder of wallet/0 to give it up", timeout=TIMEOUT)
    return [holder, taker]


def idle_http2(bridge, fake):
    """1,000 HTTP/2 connections that said their preface and SETTINGS and opened no stream."""
    raise_own_limit(1200)
    sockets = [connect(bridge, PREFACE + h2_frame(SETTINGS, 0, 0)) for _ in range(1000)]
    for s in sockets:
        until(s, lambda d: len(d) >= 9)  # the bridge's own SETTINGS
    return sockets


STATES = {
    "held-wallets": lambda bridge, fake: held_wallets(bridge, fake, mid_exchange=WALLETS // 2),
    "event-streams": event_streams,
    "waiting-takeover": waiting_takeover,
    "idle-http2": idle_http2,
}


@pytest.mark.parametrize("state", STATES)
def test_the_end_with_work_in_flight_is_orderly(played_bridge, state):
    bridge, fake = played_bridge(
        devices=[dict(path=f"wallet/{i}", responder="echo" if i >= WALLETS // 2 else "none") for i in range(WALLETS)],
        env={"KORVEL_LOG": "info,korvel_bridge::usb=debug"})
    for i in range(WALLETS):
        bridge.wait_for_log(f"Found Korvel02 at wallet/{i}!", timeout=TIMEOUT)
    sockets = STATES[state](bridge, fake)

    fake.fail_enumeration()  # the next look at the bus fails: wallets are attached, so it comes soon
    assert bridge.wait(timeout=TIMEOUT) == 0
    log = bridge.stderr()
    assert "Stopped polling for usb devices: " in log
    assert log.index("Stopped polling for usb devices: ") < log.index("Usb poller died")
    assert all(closed_by_the_bridge(s) for s in sockets)
    for s in sockets:
        s.close()
    assert fake.exit_report() == {"open_handles": 0, "bad_closes": 0}
