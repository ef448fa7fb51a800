"""Hostile and careless clients on loopback: none of them crashes, bloats or stalls the
bridge. Each test is bounded in time and count, asserts that the bridge lives with its
memory and descriptors within a stated bound, and that a fresh client is served. Each
prints the figures it measured (bench/abuse_figures.sh collects them)."""
import asyncio
import os
import re
import resource
import socket
import threading
import time

import pytest
import websockets

from conftest import descriptors, rss_kib
from test_relay import RawSocket, frame, masked

TIMEOUT = 30.0
SANITIZED = bool(os.environ.get("KORVEL_SANITIZE"))
INFO = b'{"version":"1.5.0"}'
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS_FRAME = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
# HEADERS on stream 1, END_HEADERS but not END_STREAM: a POST whose body never comes.
_BLOCK = b"".join(b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v for n, v in
                  [(b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/"), (b":authority", b"localhost")])
HEADERS_WITHOUT_END = len(_BLOCK).to_bytes(3, "big") + b"\x01\x04\x00\x00\x00\x01" + _BLOCK
RECORD_TIME = re.compile(r"^\[(\S+) ")
# Growth of the bridge's resident memory that these clients may cause: a few MiB, plus
# up to 24 KiB for each connection held open at once. Sanitizer runtimes add shadow
# memory and event history for every access.
SANITIZER_FACTOR = 8 if SANITIZED else 1


def memory_bound_kib(connections=0):
    return SANITIZER_FACTOR * (8 * 1024 + 24 * connections)


class Gauge:
    """Samples the bridge's resident memory and descriptors in a thread of its own."""

    def __init__(self, pid):
        self.pid = pid
        self.rss_before, self.fds_before = rss_kib(pid), descriptors(pid)
        self.rss_peak, self.fds_peak = self.rss_before, self.fds_before
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            self.sample()

    def sample(self):
        self.rss_peak = max(self.rss_peak, rss_kib(self.pid))
        self.fds_peak = max(self.fds_peak, descriptors(self.pid))

    def stop(self, name, connections=0, churn_kib=0):
        """`churn_kib`: what the allocator may keep on top, as connections come and go."""
        self._stop.set()
        self._thread.join()
        self.sample()
        print(f"\n{name}: VmRSS {self.rss_before} KiB before, peak {self.rss_peak} KiB "
              f"(+{self.rss_peak - self.rss_before}); descriptors {self.fds_before} before, peak {self.fds_peak}")
        assert self.rss_peak - self.rss_before < memory_bound_kib(connections) + SANITIZER_FACTOR * churn_kib


def get_info(port, timeout=TIMEOUT):
    """GET /api/info on a fresh connection; returns the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), data
    return body


def served_within(port, seconds):
    """A fresh client is served within `seconds`; returns how long it took."""
    started = time.monotonic()
    deadline = started + seconds
    while True:
        try:
            assert get_info(port, timeout=max(0.1, deadline - time.monotonic())) == INFO
            return time.monotonic() - started
        except OSError:
            assert time.monotonic() < deadline, f"no fresh client served within {seconds} s"
            time.sleep(0.05)


def assert_alive_and_serving(bridge):
    assert bridge.proc.poll() is None, "the bridge exited"
    served_within(bridge.port, 5)


def set_soft_limit(pid, soft):
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    return hard


def raise_own_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < needed:
        pytest.skip(f"this test needs {needed} descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))


def open_socket(bridge, path):
    """A raw WebSocket to a wallet: what follows the 101 is the test's to read."""
    page = RawSocket(bridge, path)
    assert page.status == 101, page.body
    return page.sock


def exchange(page, payload):
    """One message to the echo wallet on a raw WebSocket; whether it came back."""
    page.sendall(masked(0x2, frame(payload)))
    answer = b""
    while len(answer) < 2 + 7 + len(payload):
        answer += page.recv(4096)
    return answer[2:] == frame(payload)


def longest_line(bridge):
    return max((len(line) for line in bridge.stderr().splitlines()), default=0)


@pytest.mark.skipif("undefined" in os.environ.get("KORVEL_SANITIZE", ""),
                    reason="UBSan's vptr check probes memory through a pipe of its own: with descriptors "
                           "exhausted it reports valid objects as invalid, and its reports cannot be suppressed "
                           "in a build that does not recover from them")
def test_descriptors_exhausted_then_freed(played_bridge):
    """The bridge keeps running, logs the accept error at most once a second, and serves
    a new client within 2 s of descriptors being free."""
    bridge, fake = played_bridge()
    bridge.wait_for_log("Notified!")
    pid = bridge.proc.pid
    gauge = Gauge(pid)
    hard = set_soft_limit(pid, 8)  # far below what is open: no new descriptor at all
    exhausted_at = time.monotonic()
    waiting = []
    try:
        # Clients that the kernel has queued but the bridge cannot accept.
        for _ in range(5):
            waiting.append(socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT))
        bridge.wait_for_count("accept error: Too many open files", 3, TIMEOUT)
        assert bridge.proc.poll() is None
    finally:
        set_soft_limit(pid, hard)
    freed_at = time.monotonic()
    took = served_within(bridge.port, 2.0)
    for s in waiting:
        s.close()

    errors = [line for line in bridge.stderr().splitlines() if "accept error: " in line]
    assert all("ERROR korvel_bridge::web::server] accept error: Too many open files" in e for e in errors)
    seconds = [RECORD_TIME.match(e).group(1) for e in errors]
    assert len(seconds) == len(set(seconds)), f"more than one accept error in a second: {seconds}"
    assert len(errors) <= freed_at - exhausted_at + 2
    print(f"\nexhaustion: {len(errors)} accept errors in {freed_at - exhausted_at:.1f} s; "
          f"a new client served {took:.2f} s after descriptors were free")
    gauge.stop("exhaustion")
    # Each client's connection is let go once the bridge has seen the client leave.
    deadline = time.monotonic() + TIMEOUT
    while descriptors(pid) > gauge.fds_before + 5:
        assert time.monotonic() < deadline, f"{descriptors(pid)} descriptors open, {gauge.fds_before} before"
        time.sleep(0.02)
    assert_alive_and_serving(bridge)


class Slow:
    """One slow client: how it behaves, when it opened and when the bridge closed it."""

    KINDS = ("trickled-head", "nothing", "stalled-body", "http2-preface", "http2-stalled-stream")

    def __init__(self, kind):
        self.kind = kind
        self.opened = None
        self.closed = None

    async def run(self, port, deadline):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            return  # refused while the backlog was full: never opened
        self.opened = time.monotonic()
        trickle = b""
        if self.kind == "trickled-head":
            trickle = b"GET /api/info HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"x" * 64
        elif self.kind == "stalled-body":
            writer.write(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\nabc")
        elif self.kind == "http2-preface":
            writer.write(PREFACE)
        elif self.kind == "http2-stalled-stream":
            writer.write(PREFACE + SETTINGS_FRAME + HEADERS_WITHOUT_END)
        try:
            while time.monotonic() < deadline:
                if trickle:
                    writer.write(trickle[:1])
                    trickle = trickle[1:]
                try:
                    data = await asyncio.wait_for(reader.read(65536), 1.0)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    break
        except OSError:
            pass  # reset: closed as well
        self.closed = time.monotonic()
        writer.close()


def test_slowloris_of_every_kind_under_a_soft_limit_of_1024(played_bridge):
    """2,000 slow connections under a soft limit of 1,024: a new client is served within
    11 s, and every slow connection is closed within 15 s of opening."""
    raise_own_limit(2600)
    bridge, fake = played_bridge(devices=[dict(path="wallet", responder="echo")])
    bridge.wait_for_log("Found Korvel02 at wallet!")
    pid = bridge.proc.pid
    # A page holding a wallet is never made to give way.
    page = open_socket(bridge, "wallet")
    set_soft_limit(pid, 1024)
    gauge = Gauge(pid)

    slow = [Slow(Slow.KINDS[i % len(Slow.KINDS)]) for i in range(2000)]
    served_after = []

    async def flood():
        deadline = time.monotonic() + 30
        tasks = []
        # In waves of 100 within 2 s: a burst of all of them at once would overflow the
        # listen backlog, and the kernel would keep their handshakes waiting (up to 15 s
        # for a client that sends nothing), out of the bridge's sight.
        for wave in range(0, len(slow), 100):
            tasks += [asyncio.create_task(s.run(bridge.port, deadline)) for s in slow[wave:wave + 100]]
            await asyncio.sleep(0.1)
        served_after.append(await asyncio.to_thread(served_within, bridge.port, 11.0))
        await asyncio.gather(*tasks)

    started = time.monotonic()
    asyncio.run(flood())
    opened = [s for s in slow if s.opened is not None]
    late = [(s.kind, None if s.closed is None else round(s.closed - s.opened, 1))
            for s in opened if s.closed is None or s.closed - s.opened > 15]
    longest = max((s.closed or time.monotonic()) - s.opened for s in opened)
    print(f"\nslowloris: {len(opened)} slow connections in {time.monotonic() - started:.1f} s, "
          f"{len(opened) - len(late)} closed within 15 s of opening, the last after {longest:.1f} s; "
          f"a new client served after {served_after[0]:.2f} s")
    assert len(opened) >= 1900, f"only {len(opened)} of 2000 slow connections opened"
    assert not late, f"{len(late)} slow connections not closed within 15 s of opening: {late[:10]}"

    assert exchange(page, b"still here")
    page.close()
    gauge.stop("slowloris", connections=1024)
    assert gauge.fds_peak <= 1024
    assert_alive_and_serving(bridge)


def test_idle_connections_are_closed_and_websockets_stay(played_bridge):
    """Kept-alive HTTP/1.1 connections are closed after 60 s without a byte of a next
    request, HTTP/2 connections without a stream get GOAWAY after 60 s; a WebSocket that
    holds a wallet stays open."""
    bridge, fake = played_bridge(devices=[dict(path="wallet", responder="echo")])
    bridge.wait_for_log("Found Korvel02 at wallet!")
    page = open_socket(bridge, "wallet")
    gauge = Gauge(bridge.proc.pid)
    http1, http2 = [], []
    for _ in range(100):
        s = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while not data.endswith(INFO):
            data += s.recv(4096)
        http1.append((s, time.monotonic()))
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
        s.sendall(PREFACE + SETTINGS_FRAME)
        http2.append((s, time.monotonic()))

    def closed_after(entry, goaway):
        s, since = entry
        s.settimeout(90)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        if goaway:
            assert b"\x07\x00\x00\x00\x00\x00" in data, "no GOAWAY"  # type 7, no flags, stream 0
        s.close()
        return time.monotonic() - since

    idle1 = [closed_after(e, False) for e in http1]
    idle2 = [closed_after(e, True) for e in http2]
    print(f"\nidle: HTTP/1.1 closed after {min(idle1):.1f} to {max(idle1):.1f} s, "
          f"HTTP/2 sent GOAWAY and closed after {min(idle2):.1f} to {max(idle2):.1f} s")
    assert 59 <= min(idle1) and max(idle1) <= 65
    assert 59 <= min(idle2) and max(idle2) <= 65

    assert exchange(page, b"after a minute")
    page.close()
    gauge.stop("idle", connections=len(http1) + len(http2))
    assert_alive_and_serving(bridge)


def test_16_mib_messages_at_stalled_wallets(played_bridge):
    """Each page is closed with 1009 at the first 16 MiB message; memory grows by less
    than one such message, and no log line is long."""
    wallets = [f"wallet-{i}" for i in range(4)]
    bridge, fake = played_bridge(devices=[dict(path=w, responder="none") for w in wallets])
    for w in wallets:
        bridge.wait_for_log(f"Found Korvel02 at {w}!")
    gauge = Gauge(bridge.proc.pid)
    big = bytes(16 * 1024 * 1024)

    async def pages():
        sockets = [await websockets.connect(f"ws://127.0.0.1:{bridge.port}/api/v1/socket/{w}", max_size=None,
                                            ping_interval=None, open_timeout=TIMEOUT, close_timeout=TIMEOUT)
                   for w in wallets]
        for ws, w in zip(sockets, wallets):
            await ws.send(frame(b"stall"))
            await asyncio.to_thread(fake.wait_for_writes, w, 1)  # each wallet now holds an exchange

        async def flood(ws):
            with pytest.raises(websockets.ConnectionClosed):
                for _ in range(3):
                    await ws.send(big)
                await asyncio.wait_for(ws.recv(), TIMEOUT)
            return ws.close_code

        return await asyncio.gather(*(flood(ws) for ws in sockets))

    codes = asyncio.run(pages())
    assert codes == [1009] * len(wallets)
    gauge.stop("16 MiB messages")
    assert gauge.rss_peak - gauge.rss_before < 16 * 1024
    assert longest_line(bridge) <= 200
    assert_alive_and_serving(bridge)


def test_ping_flood(played_bridge):
    """Pings as fast as a page can write them, pongs left unread: the bridge stops reading
    instead of queueing pongs, logs nothing per ping at the default level, and answers
    every ping once the page reads again."""
    bridge, fake = played_bridge(devices=[dict(path="wallet", responder="echo")])
    bridge.wait_for_log("Found Korvel02 at wallet!")
    s = open_socket(bridge, "wallet")
    gauge = Gauge(bridge.proc.pid)
    log_before = len(bridge.stderr())
    pings = 40_000
    flood = masked(0x9, bytes(125)) * pings
    pong = b"\x8a\x7d" + bytes(125)
    # Pings until the bridge stops reading them (the socket buffers between are full)...
    s.setblocking(False)
    held_back_at = 0
    try:
        while held_back_at < len(flood):
            held_back_at += s.send(flood[held_back_at:held_back_at + 65536])
    except BlockingIOError:
        pass
    s.setblocking(True)
    s.settimeout(TIMEOUT)
    gauge.sample()
    # ...then the rest, while every pong is read back.
    writer = threading.Thread(target=s.sendall, args=(flood[held_back_at:],))
    writer.start()
    data = b""
    while len(data) < pings * len(pong):
        chunk = s.recv(1 << 20)
        assert chunk, "the bridge closed the socket"
        data += chunk
    writer.join()
    assert data == pong * pings
    s.sendall(masked(0x2, frame(b"after the flood")))
    data = b""
    while not data.endswith(frame(b"after the flood")):
        data += s.recv(65536)
    sent = pings
    s.close()
    print(f"\nping flood: {held_back_at * pings // len(flood)} pings written before the bridge held back, {sent} answered; "
          f"log grew by {len(bridge.stderr()) - log_before} bytes")
    assert len(bridge.stderr()) - log_before < 4096
    gauge.stop("ping flood")
    assert_alive_and_serving(bridge)


def first_reply(port, data):
    """Writes `data`; returns everything the bridge sends until it closes (or 5 s pass)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except socket.timeout:
            return out, False
    return out, True


@pytest.mark.parametrize("head,body", [
    pytest.param(b"GET /api/info HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n",
                 b'Invalid request header "host"', id="host-twice"),
    pytest.param(b"GET /api/info HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
                 b"Origin: https://evil.example\r\n", b'Invalid request header "origin"', id="origin-twice"),
])
def test_duplicated_guard_headers(start_bridge, head, body):
    bridge = start_bridge()
    out, _ = first_reply(bridge.port, head + b"Connection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 400 ") and out.endswith(b"\r\n\r\n" + body), out
    assert_alive_and_serving(bridge)


SMUGGLED = b"GET /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n"


@pytest.mark.parametrize("coding", [b"gzip", b"gzip, chunked", b"chunked, chunked", b"identity"])
def test_transfer_codings_other_than_chunked_are_refused_and_close(start_bridge, coding):
    bridge = start_bridge()
    out, closed = first_reply(bridge.port, b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
                              + coding + b"\r\n\r\n" + SMUGGLED)
    assert out.startswith(b"HTTP/1.1 400 "), out
    assert closed, "the connection stayed open"
    assert INFO not in out, "the body was served as a second request"
    assert_alive_and_serving(bridge)


def test_a_single_chunked_coding_is_read_as_the_body(start_bridge):
    bridge = start_bridge()
    out, _ = first_reply(bridge.port, b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"3\r\nabc\r\n0\r\n\r\n" + SMUGGLED.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    assert out.startswith(b"HTTP/1.1 200 ") and out.endswith(INFO), out
