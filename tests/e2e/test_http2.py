"""HTTP/2 with prior knowledge on the bridge's one listener: the same route tree, guards and
replies as HTTP/1.1, many streams per connection, and broken clients that end only their own
connection. curl, nghttp and h2load are the well-behaved clients; raw frames the broken ones."""
import os
import re
import socket
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import descriptors

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
INFO_BODY = b'{"version":"1.5.0"}'
PLAIN = "text/plain; charset=utf-8"

# Frame types and flags.
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
CANCEL = 0x8


def curl(url, protocol, method="GET", headers=(), extra=()):
    """One request with curl; returns (status, [(lower-case name, value)], body)."""
    with tempfile.TemporaryDirectory() as d:
        head_path, body_path = os.path.join(d, "head"), os.path.join(d, "body")
        args = ["curl", "-sS", "--max-time", "10", protocol, "-D", head_path, "-o", body_path,
                "-w", "%{http_version}", *extra]
        if method != "GET":
            args += ["-X", method]
        for name, value in headers:
            args += ["-H", f"{name}: {value}"]
        done = subprocess.run([*args, url], capture_output=True, text=True, timeout=20)
        assert done.returncode == 0, done.stderr
        assert done.stdout == ("2" if protocol == "--http2-prior-knowledge" else "1.1")
        with open(head_path, "rb") as f:
            lines = f.read().decode("latin-1").split("\r\n")
        with open(body_path, "rb") as f:
            body = f.read()
    status = int(lines[0].split(" ")[1])
    fields = [line.split(":", 1) for line in lines[1:] if line]
    return status, [(n.strip().lower(), v.strip()) for n, v in fields], body


def h2(url, **kwargs):
    return curl(url, "--http2-prior-knowledge", **kwargs)


def h1(url, **kwargs):
    return curl(url, "--http1.1", **kwargs)


def header(fields, name):
    values = [v for n, v in fields if n == name]
    assert len(values) <= 1, f"{name} sent {len(values)} times"
    return values[0] if values else None


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_string(text):
    """An HPACK string literal without Huffman coding: 7-bit prefixed length, then the bytes."""
    data, n, length = text.encode(), len(text.encode()), b""
    if n < 127:
        return bytes([n]) + data
    n -= 127
    while n >= 128:
        length += bytes([n % 128 + 128])
        n //= 128
    return b"\x7f" + length + bytes([n]) + data


def literal(name, value):
    """One HPACK header field, literal without indexing."""
    return b"\x00" + hpack_string(name) + hpack_string(value)


def request_block(path, method="GET"):
    return b"".join(literal(n, v) for n, v in
                    [(":method", method), (":scheme", "http"), (":path", path), (":authority", "localhost")])


class RawH2:
    """A TCP connection on which the test writes HTTP/2 bytes as it pleases."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def frames_until_closed(self):
        """Every frame the bridge sends until it closes the connection."""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                break
            self.buffer += chunk
        return parse_frames(self.buffer)

    def frames_until(self, done):
        """Frames as they come, until done(frames) holds."""
        while True:
            frames = parse_frames(self.buffer)
            if done(frames):
                return frames
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"closed; frames so far: {frames}")
            self.buffer += chunk


def parse_frames(data):
    frames = []
    while len(data) >= 9:
        size = int.from_bytes(data[:3], "big")
        if len(data) < 9 + size:
            break
        frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + size]))
        data = data[9 + size:]
    return frames


def goaway_error(frames):
    codes = [int.from_bytes(p[4:8], "big") for kind, _, _, p in frames if kind == GOAWAY]
    assert codes, f"no GOAWAY in {frames}"
    return codes[-1]


def ended_with_data(stream):
    return lambda frames: any(k == DATA and s == stream and f & END_STREAM for k, f, s, _ in frames)


def body_of(frames, stream):
    return b"".join(p for k, _, s, p in frames if k == DATA and s == stream)


def first_http1_reply(port, data):
    """Writes `data` and returns the head and body of the bridge's first reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        out = b""
        while True:
            head, sep, body = out.partition(b"\r\n\r\n")
            if sep:
                length = re.search(rb"(?im)^content-length: (\d+)", head)
                if len(body) >= int(length.group(1) if length else 0):
                    return head, body
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError(f"closed; got {out!r}")
            out += chunk


SANITIZER_REPORT = re.compile(r"ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|runtime error:")


def assert_serving(bridge):
    assert h1(bridge.url + "/api/info")[2] == INFO_BODY
    assert h2(bridge.url + "/api/info")[2] == INFO_BODY
    assert bridge.proc.poll() is None, "the bridge died"
    report = SANITIZER_REPORT.search(bridge.stderr())
    assert not report, bridge.stderr()[report.start():]


def test_endpoints_over_http2(start_bridge):
    bridge = start_bridge()
    status, fields, body = h2(bridge.url + "/api/info")
    assert (status, body) == (200, INFO_BODY)
    assert header(fields, "content-type") == "application/json"
    assert header(fields, "access-control-allow-origin") is None and header(fields, "vary") is None

    status, fields, body = h2(bridge.url + "/api/v1/devices")
    assert (status, body) == (200, b'{"devices":[]}')
    assert header(fields, "content-type") == "application/json"

    status, fields, page = h2(bridge.url + "/")
    assert status == 200 and header(fields, "content-type") == "text/html; charset=utf-8"
    assert page == h1(bridge.url + "/")[2]
    assert f"127.0.0.1:{bridge.port}".encode() in page

    # HEAD gets the page's headers alone: they end the stream, no DATA follows.
    c = RawH2(bridge.port)
    try:
        c.send(PREFACE + frame(SETTINGS, 0, 0)
               + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/", "HEAD"))
               + frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("/api/info")))
        frames = c.frames_until(ended_with_data(3))
        assert [(k, f & END_STREAM) for k, f, s, _ in frames if s == 1] == [(HEADERS, END_STREAM)]
    finally:
        c.close()

    # The route tree's own records, as for HTTP/1.1.
    bridge.wait_for_log("Client connected: 127.0.0.1:")


def test_nghttp_sees_a_clean_exchange_and_a_clean_end(start_bridge):
    bridge = start_bridge()
    done = subprocess.run(["nghttp", "-nv", bridge.url + "/api/info"], capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert re.search(r"recv \(stream_id=\d+\) :status: 200", out)
    assert re.search(r"recv DATA frame <length=19, flags=0x01, stream_id=\d+>\s+; END_STREAM", out)
    assert "RST_STREAM" not in out
    assert set(re.findall(r"error_code=(\w+)", out)) <= {"NO_ERROR"}


ALLOWED = "http://localhost:3000"
REFUSED = "https://pages.attacker.example"

# (method, path, extra headers, curl options, status, body, allow-origin, vary)
ROWS = [
    ("GET", "/api/info", [("Origin", ALLOWED)], [], 200, INFO_BODY, ALLOWED, "Origin"),
    ("GET", "/api/v1/devices", [("Origin", "chrome-extension://abcdef")], [], 200, b'{"devices":[]}',
     "chrome-extension://abcdef", "Origin"),
    ("GET", "/api/info", [("Origin", REFUSED)], [], 403, b"Not allowed", "*", None),
    ("GET", "/api/v1/socket/x", [("Origin", REFUSED)], [], 403, b"Not allowed", "*", None),
    ("GET", "/api/info", [("Host", "LOCALHOST:{port}")], [], 403, b"Not allowed", "*", None),
    ("GET", "/api/info", [("Host", "localhost.:{port}")], [], 403, b"Not allowed", "*", None),
    ("GET", "/api/info", [("Host", "localhost:1")], [], 200, INFO_BODY, None, None),
    ("GET", "/api/info", [], ["--interface", "127.0.0.2"], 200, INFO_BODY, None, None),
    ("GET", "/api/info", [("Origin", "null")], [], 403, b"Not allowed", "*", None),
    ("POST", "/api/info", [], [], 405, b"HTTP method not allowed", None, None),
    ("OPTIONS", "/api/v1/devices", [], [], 405, b"HTTP method not allowed", None, None),
    ("PUT", "/", [], [], 200, None, None, None),
    ("GET", "/nope", [], [], 404, b"", None, None),
    ("GET", "/api/v1/socket/", [], [], 404, b"", None, None),
    ("GET", "/api/v1/socket/x", [("Origin", ALLOWED)], [], 400, b'Missing request header "connection"', None,
     None),
]


@pytest.mark.parametrize("method,path,headers,extra,status,body,allow_origin,vary", ROWS)
def test_same_replies_as_http1(start_bridge, method, path, headers, extra, status, body, allow_origin, vary):
    bridge = start_bridge()
    headers = [(n, v.format(port=bridge.port)) for n, v in headers]
    got2 = h2(bridge.url + path, method=method, headers=headers, extra=extra)
    got1 = h1(bridge.url + path, method=method, headers=headers, extra=extra)
    for (got_status, fields, got_body) in (got2, got1):
        assert got_status == status
        if body is not None:
            assert got_body == body
        assert header(fields, "access-control-allow-origin") == allow_origin
        assert header(fields, "vary") == vary
    assert got2[2] == got1[2]
    assert header(got2[1], "content-type") == header(got1[1], "content-type")
    if status in (400, 405):
        assert header(got2[1], "content-type") == PLAIN


@pytest.mark.parametrize("fields,name", [
    pytest.param([("host", "evil.example")], "host", id="host-beside-authority"),
    pytest.param([("origin", "http://localhost"), ("origin", "https://evil.example")], "origin", id="origin-twice"),
])
def test_a_second_host_or_origin_is_an_invalid_header(start_bridge, fields, name):
    bridge = start_bridge()
    c = RawH2(bridge.port)
    try:
        block = request_block("/api/info") + b"".join(literal(n, v) for n, v in fields)
        c.send(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
        frames = c.frames_until(ended_with_data(1))
        assert body_of(frames, 1) == f'Invalid request header "{name}"'.encode()
    finally:
        c.close()


def test_many_streams_on_few_connections(start_bridge):
    bridge = start_bridge()
    for path, n in (("/api/info", 20000), ("/api/v1/devices", 2000)):
        done = subprocess.run(["h2load", "-n", str(n), "-c", "4", "-m", "16", bridge.url + path],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        assert re.search(rf"requests: {n} total, {n} started, {n} done, {n} succeeded, 0 failed, 0 errored",
                         done.stdout), done.stdout
        assert f"status codes: {n} 2xx" in done.stdout
    assert_serving(bridge)


def test_reset_stream_does_not_hold_up_the_connection(start_bridge):
    """A stream the client cancels before its reply loses the reply; the next stream gets its own."""
    bridge = start_bridge()
    c = RawH2(bridge.port)
    try:
        c.send(PREFACE + frame(SETTINGS, 0, 0)
               + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/api/v1/devices"))
               + frame(RST_STREAM, 0, 1, CANCEL.to_bytes(4, "big"))
               + frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("/api/info")))
        frames = c.frames_until(ended_with_data(3))
        assert body_of(frames, 3) == INFO_BODY
        assert not any(k == RST_STREAM for k, _, _, _ in frames)
    finally:
        c.close()
    assert_serving(bridge)


def test_more_than_a_read_at_once_is_all_served(start_bridge):
    """Requests that reach the bridge together, several of its reads' worth, with frames that
    span one read and the next (each read reuses one buffer): every one is answered."""
    bridge = start_bridge()
    c = RawH2(bridge.port)
    streams = range(1, 2 * 60, 2)
    try:
        c.send(PREFACE + frame(SETTINGS, 0, 0) + b"".join(
            frame(HEADERS, END_HEADERS | END_STREAM, s, request_block("/api/info") + literal("x-pad", "x" * 1000))
            for s in streams))
        frames = c.frames_until(lambda fs: all(ended_with_data(s)(fs) for s in streams))
        assert all(body_of(frames, s) == INFO_BODY for s in streams)
    finally:
        c.close()


def test_oversized_header_block_resets_only_its_stream(start_bridge):
    bridge = start_bridge()
    c = RawH2(bridge.port)
    try:
        big = request_block("/api/info") + literal("x-big", "x" * 9000)
        c.send(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS | END_STREAM, 1, big)
               + frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block("/api/info")))
        frames = c.frames_until(ended_with_data(3))
        assert [k for k, _, s, _ in frames if s == 1] == [RST_STREAM]
        assert body_of(frames, 3) == INFO_BODY
    finally:
        c.close()


def test_clients_that_leave_with_requests_in_flight(start_bridge):
    """Replies that become ready after their connection has gone are dropped, not sent. Many
    connections asking for the device list at once make requests wait on the registry's lock
    while their connections end."""
    bridge = start_bridge()

    def leave(_):
        for _ in range(10):
            c = RawH2(bridge.port)
            c.send(PREFACE + frame(SETTINGS, 0, 0) + b"".join(
                frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, request_block("/api/v1/devices"))
                for i in range(16)))
            c.close()

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(leave, range(8)))
    assert_serving(bridge)


def websocket_upgrade(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
    return s


def wait_until(predicate, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def test_replies_ready_after_their_connection_ended(played_bridge):
    """Device-list requests whose connection ends before their replies are ready: a wallet
    whose device loop is stuck in a message keeps a second WebSocket's takeover waiting,
    and the list requests may wait behind it, until the wallet is unplugged."""
    bridge, fake = played_bridge(devices=[dict(path="wallet1", responder="none")])
    holder = websocket_upgrade(bridge.port, "/api/v1/socket/wallet1")
    taker = None
    try:
        assert holder.recv(4096).startswith(b"HTTP/1.1 101 ")
        # One masked binary message (a single frame, 7-byte header, one payload byte) that
        # the wallet never answers.
        message = b"\x00\x00\x00\x01\x83\x00\x01\x00"
        holder.sendall(bytes([0x82, 0x80 | len(message)]) + b"\0\0\0\0" + message)
        fake.wait_for_writes("wallet1", 1)
        taker = websocket_upgrade(bridge.port, "/api/v1/socket/wallet1")
        bridge.wait_for_log(f"Client connected: 127.0.0.1:{taker.getsockname()[1]}")  # its takeover waits

        before = descriptors(bridge.proc.pid)
        c = RawH2(bridge.port)
        c.send(PREFACE + frame(SETTINGS, 0, 0) + b"".join(
            frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, request_block("/api/v1/devices"))
            for i in range(16)))
        bridge.wait_for_log(f"Client connected: 127.0.0.1:{c.sock.getsockname()[1]}")
        c.close()
        wait_until(lambda: descriptors(bridge.proc.pid) <= before, "the HTTP/2 connection was not let go")
        fake.unplug("wallet1")  # the stuck message fails, the wallet is released, the takeover ends
        assert taker.recv(4096).startswith(b"HTTP/1.1 ")
    finally:
        if taker:
            taker.close()
        holder.close()
    # This request waits behind the dropped ones, if they waited at all.
    assert h1(bridge.url + "/api/v1/devices")[0] == 200
    assert_serving(bridge)


def test_preface_split_across_reads(start_bridge):
    bridge = start_bridge()
    c = RawH2(bridge.port)
    try:
        for i in range(len(PREFACE)):
            c.send(PREFACE[i:i + 1])
            time.sleep(0.005)
        c.send(frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/api/info")))
        assert body_of(c.frames_until(ended_with_data(1)), 1) == INFO_BODY
    finally:
        c.close()


BROKEN = [
    pytest.param(PREFACE + b"this is no frame at all, just text\r\n", id="garbage-after-preface"),
    pytest.param(PREFACE + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("/api/info")),
                 id="no-settings-first"),
    pytest.param(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_HEADERS | END_STREAM, 0, b"\x82\x86\x84"),
                 id="headers-on-stream-0"),
    pytest.param(PREFACE + frame(SETTINGS, 0, 0) + frame(SETTINGS, 0, 1), id="settings-on-a-stream"),
    pytest.param(PREFACE + frame(SETTINGS, 0, 0)
                 + frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xff\xff\xff\xff\xff\xff"),
                 id="undecodable-header-block"),
]


@pytest.mark.parametrize("data", BROKEN)
def test_broken_http2_ends_only_that_connection(start_bridge, data):
    bridge = start_bridge()
    c = RawH2(bridge.port)
    try:
        c.send(data)
        frames = c.frames_until_closed()
    finally:
        c.close()
    assert goaway_error(frames) != 0
    assert not any(k in (HEADERS, DATA) for k, _, _, _ in frames), "a broken connection got a reply"
    assert_serving(bridge)


@pytest.mark.parametrize("data", [
    # Shorter than the preface: answered without waiting for more bytes.
    pytest.param(b"GET / HTTP/1.1\r\n\r\n", id="short-request"),
    pytest.param(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", id="preface-with-other-tail"),
    pytest.param(b"PRI /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n", id="pri-method"),
    pytest.param(b"PRI * HTTP/1.1\r\nHost: localhost\r\n\r\n", id="pri-star"),
])
def test_what_is_not_the_preface_stays_http1(start_bridge, data):
    bridge = start_bridge()
    head, _ = first_http1_reply(bridge.port, data)
    assert re.match(rb"HTTP/1\.1 4\d\d ", head), head
    assert_serving(bridge)


def test_pri_request_split_where_it_leaves_the_preface(start_bridge):
    """The protocol is chosen once the bytes leave the preface, not at a fixed length."""
    bridge = start_bridge()
    with socket.create_connection(("127.0.0.1", bridge.port), timeout=5) as s:
        s.sendall(b"PRI *")
        time.sleep(0.05)
        s.sendall(b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 405 ")
    assert_serving(bridge)
