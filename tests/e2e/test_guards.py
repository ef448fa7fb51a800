"""The request guards and refusal replies on the real binary, over raw sockets so that the
test decides every header byte (Host, Origin, the WebSocket headers, or none at all)."""
import re
import socket

import pytest

from conftest import Bridge

WEB = "korvel_bridge::web"
RECORD = re.compile(r"^\[\S+ (ERROR|WARN |INFO |DEBUG|TRACE) ([a-z_:]+)\] (.*)$")
PLAIN = "text/plain; charset=utf-8"
INFO_BODY = b'{"version":"1.5.0"}'
HOST_WARNING = "Server tried to be accessed through non-supported host"
ORIGIN_WARNING = "Not whitelisted origin tried to connect"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)], in order
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times: {values}"
        return values[0] if values else None


class Client:
    """One HTTP/1.1 connection; the request is written exactly as given."""

    def __init__(self, port, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""

    def close(self):
        self.sock.close()

    def local_port(self):
        return self.sock.getsockname()[1]

    def request(self, method, path, headers):
        lines = [f"{method} {path} HTTP/1.1".encode()]
        for name, value in headers:
            lines.append(name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()))
        self.sock.sendall(b"\r\n".join(lines) + b"\r\n\r\n")
        head = self._read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        status = int(head[0].split(" ")[1])
        fields = [line.split(":", 1) for line in head[1:]]
        reply = Reply(status, [(n.strip().lower(), v.strip()) for n, v in fields], b"")
        if method == "HEAD":
            return reply
        if reply.header("transfer-encoding") == "chunked":
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0], 16)
                reply.body += self._read_exactly(size)
                self._read_until(b"\r\n")
                if size == 0:
                    return reply
        reply.body = self._read_exactly(int(reply.header("content-length") or 0))
        return reply

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed; unread: {self.buffer!r}")
        self.buffer += chunk

    def _read_until(self, marker):
        while marker not in self.buffer:
            self._fill()
        data, self.buffer = self.buffer.split(marker, 1)
        return data

    def _read_exactly(self, size):
        while len(self.buffer) < size:
            self._fill()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data


@pytest.fixture(scope="module")
def bridge():
    b = Bridge(env={"KORVEL_LOG": "debug"})
    yield b
    b.stop()


def ask(bridge, method, path, headers, source=None):
    """One request on a fresh connection; returns the reply and the web records it caused."""
    before = len(bridge.stderr())
    client = Client(bridge.port, source)
    try:
        reply = client.request(method, path, headers)
        port = client.local_port()
    finally:
        client.close()
    reply.client_port = port
    # A request's records are logged before its reply, the first one naming its peer.
    log = bridge.stderr_settled()
    peer = log.find(f"peer address: {source or '127.0.0.1'}:{port}\n", before)
    records = []
    for line in log[log.rfind("\n", 0, peer) + 1 if peer >= 0 else before:].splitlines():
        m = RECORD.match(line)
        if m and m.group(2) == WEB:
            records.append((m.group(1).strip(), m.group(3)))
    return reply, records


def assert_not_allowed(reply):
    assert (reply.status, reply.body) == (403, b"Not allowed")
    assert reply.header("access-control-allow-origin") == "*"
    assert reply.header("content-type") is None
    assert reply.header("vary") is None


def assert_plain(reply, status, body):
    assert (reply.status, reply.body) == (status, body.encode())
    assert reply.header("content-type") == PLAIN
    assert reply.header("access-control-allow-origin") is None


def host(value):
    return [("Host", value)]


@pytest.mark.parametrize("value", ["localhost:8178", "localhost:1", "localhost", "127.0.0.1:8178", "127.0.0.1"])
def test_loopback_hosts_pass_with_any_port(bridge, value):
    reply, records = ask(bridge, "GET", "/api/info", host(value))
    assert (reply.status, reply.body) == (200, INFO_BODY)
    assert ("WARN", HOST_WARNING) not in records


@pytest.mark.parametrize("value", ["LOCALHOST:8178", "[::1]:8178", "localhost.:8178", "127.0.0.2", "evil.example",
                                   "127.0.0.1.evil.example:8178"])
def test_other_hosts_are_refused_with_a_warning(bridge, value):
    reply, records = ask(bridge, "GET", "/api/info", host(value))
    assert_not_allowed(reply)
    assert [r for r in records if r[0] == "WARN"] == [("WARN", HOST_WARNING)]
    assert any(level == "DEBUG" and value in text for level, text in records), records


@pytest.mark.parametrize("value", ["/x", "*"])
def test_host_without_authority_is_refused_without_a_warning(bridge, value):
    reply, records = ask(bridge, "GET", "/", host(value))
    assert_not_allowed(reply)
    assert not [r for r in records if r[0] == "WARN"]


def test_missing_host(bridge):
    reply, _ = ask(bridge, "GET", "/", [])
    assert_plain(reply, 400, 'Missing request header "host"')


@pytest.mark.parametrize("value", [b"local host", b"localhost:80a", b"[::1", b"localhost\x80", b"http://x/#f"])
def test_unparsable_host(bridge, value):
    reply, _ = ask(bridge, "GET", "/", host(value))
    assert_plain(reply, 400, 'Invalid request header "host"')


def test_host_with_a_control_byte_is_a_bad_request(bridge):
    # The HTTP parser may refuse DEL before any guard sees it; either way it is a 400.
    reply, _ = ask(bridge, "GET", "/", host(b"local\x7fhost"))
    assert reply.status == 400


def test_peer_from_another_loopback_address(bridge):
    try:
        reply, records = ask(bridge, "GET", "/api/info", host("localhost"), source="127.0.0.2")
    except OSError as e:
        pytest.skip(f"cannot bind a client socket to 127.0.0.2: {e}")
    assert reply.status == 200
    connected = ("INFO", f"Client connected: 127.0.0.2:{reply.client_port}")
    assert connected in records
    first_peer_debug = next(i for i, r in enumerate(records) if r[0] == "DEBUG" and "127.0.0.2" in r[1])
    assert first_peer_debug < records.index(connected)


def test_records_of_one_request_come_in_guard_order(bridge):
    reply, records = ask(bridge, "GET", "/api/info", host("localhost:8178") + [("Origin", "http://localhost:3000")])
    assert reply.status == 200
    texts = [text for _, text in records]
    connected = next(i for i, t in enumerate(texts) if t.startswith("Client connected: 127.0.0.1:"))
    host_debug = next(i for i, (lvl, t) in enumerate(records) if lvl == "DEBUG" and "localhost:8178" in t)
    origin = texts.index("Origin: http://localhost:3000")
    assert connected < host_debug < origin
    assert records[connected][0] == "INFO" and records[origin][0] == "DEBUG"


ALLOWED_ORIGINS = ["http://localhost:3000", "https://127.0.0.1", "chrome-extension://abcdefghijklmnop",
                   "moz-extension://0b7a-11", "https://app.korvel.example", "https://korvel02.example",
                   "https://x.korvel02.example:8443", "https://walletdeck.example", "https://a.b.tokenyard.example"]


@pytest.mark.parametrize("path", ["/api/info", "/api/v1/devices"])
@pytest.mark.parametrize("origin", ALLOWED_ORIGINS)
def test_allowed_origin_is_copied_into_the_json_reply(bridge, path, origin):
    reply, records = ask(bridge, "GET", path, host("localhost:8178") + [("Origin", origin)])
    assert reply.status == 200 and reply.header("content-type") == "application/json"
    assert reply.header("access-control-allow-origin") == origin
    assert reply.header("vary") == "Origin"
    assert ("DEBUG", f"Origin: {origin}") in records
    extension = origin.startswith(("chrome-extension:", "moz-extension:"))
    assert (("DEBUG", "Allow Chrome/Firefox extension") in records) == extension


@pytest.mark.parametrize("path", ["/api/info", "/api/v1/devices"])
def test_without_origin_no_cross_origin_headers(bridge, path):
    reply, records = ask(bridge, "GET", path, host("localhost"))
    assert reply.status == 200
    assert reply.header("access-control-allow-origin") is None and reply.header("vary") is None
    assert any(level == "DEBUG" and text.startswith("Origin: ") for level, text in records)


@pytest.mark.parametrize("origin,warning", [
    ("CHROME-EXTENSION://abc", f"{ORIGIN_WARNING}: abc"),
    ("null", f"{ORIGIN_WARNING}: null"),
    ("https://korvel.example", f"{ORIGIN_WARNING}: korvel.example"),
    ("https://evilkorvel02.example", f"{ORIGIN_WARNING}: evilkorvel02.example"),
    ("https://korvel02.example.evil.test", f"{ORIGIN_WARNING}: korvel02.example.evil.test"),
    ("http://LOCALHOST:3000", f"{ORIGIN_WARNING}: LOCALHOST"),
    ("http://[::1]:3000", f"{ORIGIN_WARNING}: [::1]"),
    ("http://127.0.0.1.evil.example", f"{ORIGIN_WARNING}: 127.0.0.1.evil.example"),
    ("/x", ORIGIN_WARNING),
    ("http://", ORIGIN_WARNING),
])
@pytest.mark.parametrize("path", ["/api/info", "/api/v1/devices", "/api/v1/socket/x"])
def test_refused_origin(bridge, path, origin, warning):
    # On the socket route no WebSocket header is sent: the origin is judged first.
    reply, records = ask(bridge, "GET", path, host("localhost:8178") + [("Origin", origin)])
    assert_not_allowed(reply)
    assert ("WARN", warning) in records
    assert ("DEBUG", f"Origin: {origin}") in records


@pytest.mark.parametrize("path", ["/api/info", "/api/v1/socket/x"])
@pytest.mark.parametrize("origin", [b"http://local host", b"http://x:80a", b"https://app.korvel.example/#x"])
def test_unparsable_origin(bridge, path, origin):
    reply, _ = ask(bridge, "GET", path, host("localhost") + [("Origin", origin)])
    assert_plain(reply, 400, 'Invalid request header "origin"')


def test_status_page_has_no_origin_guard(bridge):
    reply, _ = ask(bridge, "GET", "/", host("localhost") + [("Origin", "https://evil.example")])
    assert reply.status == 200 and reply.header("content-type") == "text/html; charset=utf-8"
    assert reply.header("access-control-allow-origin") is None


# Each case fixes what the case before it got wrong and leaves the later headers wrong,
# so it shows that the checks run in this order.
@pytest.mark.parametrize("headers,status,body", [
    ([("Upgrade", "h2c"), ("Sec-WebSocket-Version", "12")], 400, 'Missing request header "connection"'),
    ([("Connection", "keep-alive"), ("Upgrade", "h2c")], 400, "Connection header did not include 'upgrade'"),
    ([("Connection", "keep-alive, UPGRADE"), ("Sec-WebSocket-Version", "12")], 400,
     'Missing request header "upgrade"'),
    ([("Connection", "Upgrade"), ("Upgrade", "h2c"), ("Sec-WebSocket-Version", "12")], 400,
     'Invalid request header "upgrade"'),
    ([("Connection", "upgrade"), ("Upgrade", "WebSocket"), ("Sec-WebSocket-Version", "12")], 400,
     'Invalid request header "sec-websocket-version"'),
    ([("Connection", "upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13")], 400,
     'Missing request header "sec-websocket-key"'),
])
def test_websocket_handshake_checks_in_order(bridge, headers, status, body):
    reply, _ = ask(bridge, "GET", "/api/v1/socket/x",
                   host("localhost") + [("Origin", "http://localhost:3000")] + headers)
    assert_plain(reply, status, body)


@pytest.mark.parametrize("method", ["POST", "DELETE", "OPTIONS"])
@pytest.mark.parametrize("path", ["/api/info", "/api/v1/devices", "/api/v1/socket/x", "/nothing", "/api"])
def test_other_methods_are_refused_except_on_the_status_page(bridge, method, path):
    # The method is judged before the origin, so a refused origin does not change this.
    reply, _ = ask(bridge, method, path, host("localhost") + [("Origin", "https://evil.example")])
    assert_plain(reply, 405, "HTTP method not allowed")


@pytest.mark.parametrize("path", ["/nothing", "/api", "/api/v1/socket/", "/api/v1/socket/a/b", "/API/info"])
def test_unknown_get_paths_are_not_found(bridge, path):
    reply, _ = ask(bridge, "GET", path, host("localhost"))
    assert (reply.status, reply.body) == (404, b"")
    assert reply.header("content-type") is None and reply.header("access-control-allow-origin") is None


@pytest.mark.parametrize("path,headers,name", [
    ("/api/info", [("Host", "localhost"), ("Host", "evil.example")], "host"),
    ("/", [("Host", "evil.example"), ("Host", "localhost")], "host"),
    ("/api/info", [("Host", "localhost"), ("Host", "localhost")], "host"),
    ("/api/info", [("Host", "localhost"), ("Origin", "http://localhost"), ("Origin", "https://evil.example")],
     "origin"),
    ("/api/v1/devices", [("Host", "localhost"), ("Origin", "https://evil.example"), ("Origin", "http://localhost")],
     "origin"),
])
def test_a_second_host_or_origin_is_an_invalid_header(bridge, path, headers, name):
    reply, records = ask(bridge, "GET", path, headers)
    assert (reply.status, reply.body) == (400, f'Invalid request header "{name}"'.encode())
    assert reply.header("content-type") == PLAIN
    assert reply.header("access-control-allow-origin") is None
    # Neither value was looked at.
    assert not [text for _, text in records if text.startswith(name.capitalize() + ": ")], records
