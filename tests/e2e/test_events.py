"""The event stream, GET /api/v1/events, through the real binary: the test plays the wallets
(fake hidapi preloaded, so presence is polled as without udev) and the pages (WebSockets
that take a wallet), and reads the stream over HTTP/1.1 and HTTP/2 as EventSource would."""
import os
import socket
import time

import pytest
import requests

from conftest import descriptors
from eventstream import EventStream
from slowreader import SlowReader
from test_abuse import set_soft_limit
from test_http2 import (DATA, END_HEADERS, END_STREAM, HEADERS, PREFACE, SETTINGS, RawH2, body_of, frame as h2_frame,
                        goaway_error, request_block)
from test_relay import Pages, RawSocket, encoded

TIMEOUT = 30.0
# A plug or an unplug reaches an open stream well within this (the figure: bench/event_latency.py).
PUSHED = 10.0 if os.environ.get("KORVEL_SANITIZE") else 5.0
PATH = "virtual/korvel02:1"
ALLOWED = "http://localhost:3000"
PROTOCOLS = pytest.mark.parametrize("protocol", ["1.1", "2"], ids=["http1", "http2"])
STREAM_CLOSED = 0x5  # HTTP/2's error code


class AnySession:
    """Equal to any session: a page cannot know one before the bridge names it."""

    def __eq__(self, other):
        return isinstance(other, str) and other != ""

    def __repr__(self):
        return "<any session>"


SESSION = AnySession()


def wallet(path=PATH, session=None, serial_number=None, open_error=None):
    return {"path": encoded(path), "product": "Korvel02", "held": session is not None, "vendor_id": 0x03EB,
            "product_id": 0x2403, "serial_number": serial_number, "session": session, "open_error": open_error}


def listing(*wallets):
    # The fake hidapi is preloaded where udev's events are not followed: the bridge polls.
    return {"devices": list(wallets), "presence": "polling"}


@pytest.fixture
def streams():
    """Factory: streams(bridge, **kwargs) -> EventStream, closed at the end of the test."""
    opened = []

    def open_stream(bridge, **kwargs):
        opened.append(EventStream(bridge.port, **kwargs))
        return opened[-1]

    yield open_stream
    for s in opened:
        s.close()


@pytest.fixture
def pages():
    p = Pages()
    yield p
    p.close()


def attached(played_bridge, *paths, env=None):
    bridge, fake = played_bridge(devices=[dict(path=p, responder="echo") for p in paths],
                                 env={"KORVEL_LOG": "info,korvel_bridge::usb=debug", **(env or {})})
    for p in paths:
        bridge.wait_for_log(f"Found Korvel02 at {p}!", timeout=TIMEOUT)
    return bridge, fake


@pytest.mark.parametrize("protocol", ["1.1", "2", "1.0"], ids=["http1", "http2", "http1.0"])
def test_the_first_event_comes_at_once_with_the_stream_headers(played_bridge, streams, protocol):
    bridge, _ = attached(played_bridge, PATH)
    events = streams(bridge, protocol=protocol, headers=[("Origin", ALLOWED)])
    assert events.status == 200
    assert events.headers["content-type"] == "text/event-stream"
    assert events.headers["cache-control"] == "no-store"
    assert (events.headers["access-control-allow-origin"], events.headers["vary"]) == (ALLOWED, "Origin")
    assert "content-length" not in events.headers
    # Chunked over HTTP/1.1; before it the body ends with the connection.
    assert events.headers.get("transfer-encoding") == ("chunked" if protocol == "1.1" else None)
    first = events.next()
    assert first["event"] == "devices" and first["id"] > 0
    assert first["data"] == listing(wallet())
    # The device list itself stays as it was: two members per record.
    assert requests.get(bridge.url + "/api/v1/devices").json() == {"devices": [{"path": encoded(PATH),
                                                                                "product": "Korvel02"}]}


@pytest.mark.parametrize("method,headers", [
    ("GET", {"Origin": "https://pages.attacker.example"}),
    ("GET", {"Origin": "null"}),
    ("GET", {"Origin": "not a uri"}),
    ("GET", {"Host": "evil.example"}),
    ("POST", {}),
    ("HEAD", {}),
    ("OPTIONS", {"Origin": ALLOWED}),
    ("GET", {"Origin": ALLOWED, "X-Second-Origin": ALLOWED}),
], ids=["refused-origin", "null-origin", "unparsable-origin", "foreign-host", "post", "head", "options",
        "second-origin"])
def test_a_refused_request_gets_what_the_device_list_gets(start_bridge, method, headers):
    bridge = start_bridge(preload_fake=True)

    def ask(path):
        with socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT) as s:
            fields = {"Host": f"127.0.0.1:{bridge.port}", **headers}
            head = "".join(f"{'Origin' if n == 'X-Second-Origin' else n}: {v}\r\n" for n, v in fields.items())
            s.sendall(f"{method} {path} HTTP/1.1\r\n{head}Connection: close\r\n\r\n".encode())
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        return reply

    reply = ask("/api/v1/events")
    assert reply == ask("/api/v1/devices")
    assert not reply.startswith(b"HTTP/1.1 200 "), reply


@PROTOCOLS
def test_open_takeover_close_and_unplug_are_each_one_event(played_bridge, streams, pages, protocol):
    bridge, fake = attached(played_bridge, PATH)
    events = streams(bridge, protocol=protocol)
    first = events.next_event()
    assert first["data"] == listing(wallet())

    page = pages.open(bridge, encoded(PATH))
    opened = events.next_event()
    assert opened["data"] == listing(wallet(session=SESSION))

    newer = pages.open(bridge, encoded(PATH))
    assert page.closed_by_bridge_saying() == (1000, "taken over by another page")
    taken = events.next_event()
    assert taken["data"] == listing(wallet(session=SESSION))
    # How the older page tells that another page took its wallet.
    assert taken["data"]["devices"][0]["session"] != opened["data"]["devices"][0]["session"]
    newer.send(b"\x01\x02\x03\x04\x81\x00\x00")
    newer.recv()
    newer.close()
    closed = events.next_event()
    assert closed["data"] == listing(wallet())

    fake.unplug(PATH)
    unplugged = events.next_event(timeout=PUSHED)
    assert unplugged["data"] == listing()
    # One version each: nothing came, nor was taken together, in between.
    assert [e["id"] - first["id"] for e in (opened, taken, closed, unplugged)] == [1, 2, 3, 4]


def test_wallets_are_told_apart_and_known_again_by_serial_number(played_bridge, streams):
    bridge, fake = played_bridge(devices=[dict(path="usb/a", serial_number="KV0001", responder="echo"),
                                          dict(path="usb/b", serial_number="KV0002", responder="echo"),
                                          dict(path="usb/c", serial_number=""),
                                          dict(path="usb/d")],
                                 env={"KORVEL_LOG": "info,korvel_bridge::usb=debug"})
    bridge.wait_for_log("Found Korvel02 at usb/d!", timeout=TIMEOUT)
    events = streams(bridge)
    first = events.next_event()["data"]
    assert first == listing(wallet("usb/a", serial_number="KV0001"), wallet("usb/b", serial_number="KV0002"),
                            wallet("usb/c", serial_number=""), wallet("usb/d"))
    # The device list is what it always was, byte for byte.
    assert requests.get(bridge.url + "/api/v1/devices").content == (
        b'{"devices":[{"path":"usb%2Fa","product":"Korvel02"},{"path":"usb%2Fb","product":"Korvel02"},'
        b'{"path":"usb%2Fc","product":"Korvel02"},{"path":"usb%2Fd","product":"Korvel02"}]}')

    # Replugged, the first wallet comes back at another path, and is known by its serial number.
    fake.unplug("usb/a")
    fake.plug("usb/e", serial_number="KV0001", responder="echo")
    deadline = time.monotonic() + TIMEOUT
    while True:
        devices = events.next_event(timeout=max(0.0, deadline - time.monotonic()))["data"]["devices"]
        paths = {d["serial_number"]: d["path"] for d in devices}
        if encoded("usb/a") not in paths.values() and "KV0001" in paths:
            break
    assert paths == {"KV0001": encoded("usb/e"), "KV0002": encoded("usb/b"), "": encoded("usb/c"),
                     None: encoded("usb/d")}


def test_a_failed_open_is_told_until_an_open_succeeds(played_bridge, streams, pages):
    bridge, fake = attached(played_bridge, PATH)
    events = streams(bridge)
    first = events.next_event()
    fake.fail_open(PATH)
    refused = RawSocket(bridge, encoded(PATH))
    assert (refused.status, refused.body) == (423, b"Device locked")
    refused.close()
    failed = events.next_event()
    assert failed["data"] == listing(
        wallet(open_error=f"Failed to open a device with path '{PATH}': Permission denied"))
    assert failed["id"] == first["id"] + 1

    fake.fail_open(PATH, False)
    page = pages.open(bridge, encoded(PATH))
    assert events.next_event()["data"] == listing(wallet(session=SESSION))
    page.close()
    assert events.next_event()["data"] == listing(wallet())


def test_no_event_without_a_change(played_bridge, streams):
    bridge, fake = attached(played_bridge, PATH)
    events = streams(bridge)
    first = events.next_event()
    # A page's request makes the bridge look at the bus, which finds nothing new.
    scans = bridge.stderr().count("scan: ")
    assert requests.get(bridge.url + "/api/v1/devices").status_code == 200
    bridge.wait_for_count("scan: ", scans + 2, timeout=TIMEOUT)
    fake.plug("virtual/korvel02:2", responder="echo")
    plugged = events.next_event(timeout=PUSHED)
    assert plugged["data"] == listing(wallet(), wallet("virtual/korvel02:2"))
    assert plugged["id"] > first["id"]


@PROTOCOLS
def test_without_device_events_an_open_stream_sees_plugs_and_unplugs(played_bridge, streams, protocol):
    bridge, fake = attached(played_bridge)
    events = streams(bridge, protocol=protocol)
    assert events.next_event()["data"] == listing()
    # Longer than polling would go on after a request with no wallet (5 s): the stream keeps it going.
    scans = bridge.stderr().count("scan: ")
    bridge.wait_for_count("scan: ", scans + 30, timeout=TIMEOUT)
    assert "polling stops until notified" not in bridge.stderr()

    fake.plug(PATH, responder="echo")
    assert events.next_event(timeout=PUSHED)["data"] == listing(wallet())
    fake.unplug(PATH)
    assert events.next_event(timeout=PUSHED)["data"] == listing()

    # Once the page has gone, polling stops as it did before streams existed.
    events.close()
    bridge.wait_for_log("no wallet for more than 5000 ms: polling stops until notified", timeout=TIMEOUT)


def open_raw_stream(port):
    """An event stream read by hand: its socket and the reply's head and whatever came with it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        assert chunk, f"closed before the head: {data!r}"
        data += chunk
    return s, data


# The places follow the descriptor limit, read at each request: 64 at 1,024, 10 at 160.
@pytest.mark.parametrize("limit,places", [(1024, 64), (160, 10)])
def test_the_stream_past_the_places_is_refused_until_one_goes(played_bridge, limit, places):
    bridge, _ = attached(played_bridge, PATH)
    set_soft_limit(bridge.proc.pid, limit)
    before = descriptors(bridge.proc.pid)
    opened = [open_raw_stream(bridge.port) for _ in range(places)]
    assert all(head.startswith(b"HTTP/1.1 200 OK\r\n") for _, head in opened)

    refused, head = open_raw_stream(bridge.port)
    while not head.endswith(b"Too many event streams") and (chunk := refused.recv(4096)):
        head += chunk
    refused.close()
    status, fields, body = head.partition(b"\r\n")[0], head.split(b"\r\n\r\n")[0].split(b"\r\n")[1:], \
        head.split(b"\r\n\r\n", 1)[1]
    assert status == b"HTTP/1.1 503 Service Unavailable"
    assert b"Retry-After: 5" in fields and b"Content-Type: text/plain; charset=utf-8" in fields
    assert body == b"Too many event streams"
    # Other requests are served as before.
    assert requests.get(bridge.url + "/api/info").status_code == 200

    # A page that goes away gives its place back at once.
    opened.pop()[0].close()
    deadline = time.monotonic() + TIMEOUT
    while True:
        s, head = open_raw_stream(bridge.port)
        if head.startswith(b"HTTP/1.1 200 OK\r\n"):
            opened.append((s, head))
            break
        s.close()
        assert time.monotonic() < deadline, "no place came free"
    for s, _ in opened:
        s.close()
    deadline = time.monotonic() + TIMEOUT
    while descriptors(bridge.proc.pid) > before:
        assert time.monotonic() < deadline, f"{descriptors(bridge.proc.pid)} descriptors open, {before} before"
        time.sleep(0.05)


def closed_by_the_bridge(sock, timeout=TIMEOUT):
    """Whether the bridge closes the connection within `timeout`: what is still to come ends
    with the end of the stream, or a reset."""
    deadline = time.monotonic() + timeout
    try:
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        pass
    return False


# Nothing may follow a stream's request on its connection: the bridge reads none of what the
# client sends then, and closes at its first byte (bench/event_stream_talkers.py measures how
# soon, and what such clients cost), giving the place and the descriptor back.
@pytest.mark.parametrize("with_request", [False, True], ids=["after-the-first-event", "with-the-request"])
def test_a_client_that_sends_after_its_stream_request_is_closed(played_bridge, with_request):
    bridge, _ = attached(played_bridge, PATH)
    before = descriptors(bridge.proc.pid)
    request = f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{bridge.port}\r\n\r\n".encode()
    s = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
    if with_request:
        s.sendall(request + b"more")
    else:
        s.sendall(request)
        data = b""
        while b"event: devices" not in data:
            data += s.recv(4096)
        s.sendall(b"more" * 16384)
    assert closed_by_the_bridge(s)
    s.close()
    deadline = time.monotonic() + TIMEOUT
    while descriptors(bridge.proc.pid) > before:
        assert time.monotonic() < deadline, f"{descriptors(bridge.proc.pid)} descriptors open, {before} before"
        time.sleep(0.05)
    assert requests.get(bridge.url + "/api/info").status_code == 200


# Over HTTP/2 the stream's request ended it on the client's side: data on it after the request
# is the protocol's STREAM_CLOSED error, which ends the connection with GOAWAY.
def test_data_on_an_http2_event_stream_ends_its_connection(played_bridge):
    bridge, _ = attached(played_bridge, PATH)
    c = RawH2(bridge.port)
    try:
        c.send(PREFACE + h2_frame(SETTINGS, 0, 0) + h2_frame(HEADERS, END_HEADERS | END_STREAM, 1,
                                                             request_block("/api/v1/events")))
        c.frames_until(lambda frames: b"event: devices" in body_of(frames, 1))
        c.send(h2_frame(DATA, 0, 1, b"more"))
        assert goaway_error(c.frames_until_closed()) == STREAM_CLOSED
    finally:
        c.close()
    assert requests.get(bridge.url + "/api/info").status_code == 200


def test_streams_stay_open_past_the_keep_alive_time_out(played_bridge, streams):
    bridge, fake = attached(played_bridge)
    kept = [streams(bridge), streams(bridge, protocol="2")]
    started = time.monotonic()
    for events in kept:
        assert events.next()["data"] == listing()
    # A comment every 25 s of quiet: the third comes 75 s in, past the 60 s after which an idle
    # connection is closed.
    for events in kept:
        assert [events.next(timeout=40) for _ in range(3)] == [{"comment": "keep-alive"}] * 3
    assert time.monotonic() - started > 60
    fake.plug(PATH, responder="echo")
    for events in kept:
        assert events.next(timeout=PUSHED)["data"] == listing(wallet())



# 100 wallets with long names make an event of about 25 KB.
LONG_NAME = "usb" + "0123456789" * 12


def churned_bridge(played_bridge, wallets=100):
    paths = [f"{LONG_NAME}{i:03}" for i in range(wallets)]
    bridge, fake = played_bridge(devices=[dict(path=p) for p in paths],
                                 env={"KORVEL_LOG": "info,korvel_bridge::usb=debug"})
    bridge.wait_for_log(f"Found Korvel02 at {paths[-1]}!", timeout=TIMEOUT)
    return bridge, fake, paths


def churn(fake, paths, seconds, per_second=20):
    """Plugs and unplugs, half each, paced by the clock: each step pulls the next wallet and
    plugs the one pulled a step before, so that whenever the bridge looks the bus has changed."""
    started = time.monotonic()
    for n in range(int(seconds * per_second)):
        step = n // 2
        if n % 2 == 0:
            fake.unplug(paths[step % len(paths)])
        else:
            fake.plug(paths[(step - 1) % len(paths)])
        time.sleep(max(0.0, started + (n + 1) / per_second - time.monotonic()))


def test_a_slow_reader_gets_the_newest_state_not_a_queue_of_old_ones(played_bridge):
    # The short form of bench/slow_reader.py: what the bridge keeps between its newest state
    # and a page behind a slow link, 20 KiB a second, is about an event, not the tens that a
    # send buffer autotuned up to megabytes would hold. The reader's own receive buffer is
    # small, as a slow link holds little: what a larger one holds is the reader's own backlog.
    bridge, fake, paths = churned_bridge(played_bridge)
    reader = SlowReader(bridge.port, rate=20 * 1024, receive_buffer=8 * 1024)
    try:
        churn(fake, paths, seconds=3)
        marker = "final" + LONG_NAME
        behind = reader.received()
        fake.plug(marker)
        end, _ = reader.wait_for(encoded(marker).encode())
        # At 20 KiB/s, 100 KiB is read within 5 s.
        assert end - behind <= 100 * 1024, f"{end - behind} bytes were read before the newest state"
    finally:
        reader.close()
