"""The WebSocket relay through the real binary: the test plays the wallet (fake hidapi
preloaded) and the page (websockets on an asyncio loop of its own thread)."""
import asyncio
import base64
import os
import random
import re
import socket
import struct
import threading

import pytest
import requests
import websockets

from conftest import PERSONALITIES, rss_kib

TIMEOUT = 30.0  # generous: the same tests run against sanitizer builds
PATH = "usb/1-2:1.0 wallet é"
FOUND = f"Found Korvel02 at {PATH}!"
CID = 0x01020304
CMD = 0x83
WALLET_CID = bytes.fromhex("FF00FF00")
DEBUG = {"KORVEL_LOG": "debug"}
RECORD = re.compile(r"^\[\S+ (ERROR|WARN |INFO |DEBUG|TRACE) ([a-z_:]+)\] (.*)$")
SANITIZED = bool(os.environ.get("KORVEL_SANITIZE"))

pytestmark = pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)


def encoded(path):
    """The device list's encoding: every byte but an ASCII letter or digit as %XX."""
    return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else f"%{b:02X}" for b in path.encode())


def frame(payload, cid=CID, cmd=CMD):
    return struct.pack(">IBH", cid, cmd, len(payload)) + payload


def packet_count(size):
    return 1 if size <= 57 else 1 + -(-(size - 57) // 59)


def records(bridge, target="korvel_bridge::web"):
    found = []
    for line in bridge.stderr().splitlines():
        m = RECORD.match(line)
        if m and m.group(2) == target:
            found.append((m.group(1).strip(), m.group(3)))
    return found


def listed_paths(bridge, timeout=TIMEOUT):
    r = requests.get(bridge.url + "/api/v1/devices", timeout=timeout)
    assert r.status_code == 200
    return [d["path"] for d in r.json()["devices"]]


def attached(played_bridge, responder="echo", env=DEBUG):
    """A bridge with one wallet at PATH, found by the presence detector."""
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder=responder)], env=env)
    bridge.wait_for_log(FOUND, timeout=TIMEOUT)
    return bridge, fake


class Page:
    """One page's WebSocket; every call runs on the pages' loop and waits for it."""

    def __init__(self, pages, ws):
        self.pages = pages
        self.ws = ws

    def send(self, message):
        self.pages.run(self.ws.send(message))

    def recv(self, timeout=TIMEOUT):
        return self.pages.run(asyncio.wait_for(self.ws.recv(), timeout))

    def exchange(self, payload):
        self.send(frame(payload))
        assert self.recv() == frame(payload)

    def ping(self, data):
        async def ping_and_pong():
            pong = await self.ws.ping(data)  # completes on a pong that carries `data`
            await asyncio.wait_for(pong, TIMEOUT)
        self.pages.run(ping_and_pong())

    def pong(self, data):
        self.pages.run(self.ws.pong(data))

    def close(self):
        self.pages.run(self.ws.close())

    def closed_by_bridge(self):
        """Waits for the bridge's close; returns the code it sent."""
        with pytest.raises(websockets.ConnectionClosed):
            self.recv()
        return self.ws.close_code

    def closed_by_bridge_saying(self):
        """Waits for the bridge's close; returns its code and reason."""
        code = self.closed_by_bridge()
        return code, self.ws.close_reason


class Pages:
    """Pages on an asyncio loop running in a thread of its own, so the tests stay plain."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.opened = []

    def run(self, coroutine, timeout=TIMEOUT + 5):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def open(self, bridge, segment):
        # No keep-alive pings: every message the bridge sees is one the test sent.
        async def connect():
            return await websockets.connect(f"ws://127.0.0.1:{bridge.port}/api/v1/socket/{segment}",
                                            ping_interval=None, max_size=None, open_timeout=TIMEOUT,
                                            close_timeout=TIMEOUT)
        ws = self.run(connect())
        self.opened.append(ws)
        return Page(self, ws)

    def close(self):
        async def drop_everything():
            for ws in self.opened:
                ws.transport.abort()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        self.run(drop_everything())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)
        self.loop.close()


@pytest.fixture
def pages():
    p = Pages()
    yield p
    p.close()


def upgrade_request(segment, host="localhost"):
    """A WebSocket handshake for the wallet at `segment`, written by hand."""
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /api/v1/socket/{segment} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def read_head(sock):
    """The bytes up to and past the end of a reply's head."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, f"connection closed during the handshake: {data!r}"
        data += chunk
    return data


def masked(opcode, payload):
    """One frame of up to 65,535 bytes from a client: final, masked."""
    mask = os.urandom(4)
    size = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + struct.pack(">H", size))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class RawSocket:
    """A WebSocket handshake written by hand, for replies the client library hides and for
    resetting the connection."""

    def __init__(self, bridge, segment):
        self.sock = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
        self.sock.sendall(upgrade_request(segment, f"127.0.0.1:{bridge.port}"))
        head, self.body = read_head(self.sock).split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        fields = dict((n.strip().lower(), v.strip()) for n, v in (line.split(":", 1) for line in lines[1:]))
        while len(self.body) < int(fields.get("content-length", 0)):
            self.body += self.sock.recv(4096)

    def send_binary(self, payload):
        self.sock.sendall(masked(0x2, payload))

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


def test_page_exchanges_single_frames_with_the_wallet_by_its_listed_path(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    assert listed_paths(bridge) == [encoded(PATH)]
    page = pages.open(bridge, encoded(PATH))

    for size in (0, 57, 58, 7019):
        payload = bytes((i * 7 + size) % 256 for i in range(size))
        before = len(fake.written(PATH))
        page.send(frame(payload))
        assert page.recv() == frame(payload), size
        packets = fake.written(PATH)[before:]
        assert len(packets) == packet_count(size), size
        # The wallet sees its own channel id, never the page's, and the page's command.
        assert all(len(p) == 65 and p[0] == 0 and p[1:5] == WALLET_CID for p in packets)
        assert packets[0][5:8] == bytes([CMD]) + struct.pack(">H", size)
        assert [p[5] for p in packets[1:]] == list(range(len(packets) - 1))
        carried = packets[0][8:] + b"".join(p[6:] for p in packets[1:])
        assert carried[:size] == payload and not any(carried[size:])

    # One byte too many for the message buffer: nothing reaches the wallet, nothing comes
    # back (the next answer is the next message's), and the connection carries on.
    before = len(fake.written(PATH))
    page.send(frame(bytes(7020)))
    bridge.wait_for_log("message ignored: Message won't fit in buffer", timeout=TIMEOUT)
    page.exchange(b"after")
    assert len(fake.written(PATH)) == before + 1


def test_a_frame_is_taken_by_the_length_it_states(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    page = pages.open(bridge, encoded(PATH))
    # Fewer bytes than it states: not passed on, and no answer.
    page.send(frame(b"abc")[:-1])
    bridge.wait_for_log("message ignored: Invalid length", timeout=TIMEOUT)
    # More: answered, with the bytes after its stated length dropped before the wallet.
    page.send(frame(b"ab") + b"dropped")
    assert page.recv() == frame(b"ab")
    [packet] = fake.written(PATH)
    assert packet[6:10] == struct.pack(">H", 2) + b"ab" and not any(packet[10:])


def test_text_ping_and_empty_messages_and_the_traffic_records(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    page = pages.open(bridge, encoded(PATH))
    page.send("hello")
    page.ping(b"\x01\x02abc")
    page.send(b"")
    bridge.wait_for_log("message ignored: Buffer to short to contain header (7 bytes)", timeout=TIMEOUT)
    page.exchange(b"\x05\x06")
    assert len(fake.written(PATH)) == 1  # only the last message reached the wallet

    framed = "[1, 2, 3, 4, 131, 0, 2, 5, 6]"
    expected = [
        ("DEBUG", 'WS RX: Text("hello")'),
        ("DEBUG", "WS RX: Ping([1, 2, 97, 98, 99])"),
        ("DEBUG", "Got ping, nothing todo"),
        ("DEBUG", "WS RX: Binary([])"),
        ("DEBUG", f"WS RX: Binary({framed})"),
        ("DEBUG", f"WS TX: {framed}"),
    ]
    bridge.stderr_settled()  # the answer's record may come after the answer
    seen = [r for r in records(bridge) if r in expected]
    assert seen == expected
    assert not any(text.startswith("Failed to send to device") for _, text in records(bridge))


def errors(bridge):
    return [text for level, text in records(bridge) if level == "ERROR"]


def test_a_second_page_takes_the_wallet_over(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    first = pages.open(bridge, encoded(PATH))
    first.exchange(b"one")
    second = pages.open(bridge, encoded(PATH))
    assert first.closed_by_bridge_saying() == (1000, "taken over by another page")
    bridge.wait_for_log("closed ok", timeout=TIMEOUT)
    second.exchange(b"two")
    assert bridge.stderr_settled().count(f"Successfully acquired device: {PATH}") == 2
    assert fake.open_handles(PATH) == 1
    assert fake.double_open_violations() == 0
    # The page answered the bridge's close: nothing failed.
    assert errors(bridge) == []


def test_unplugging_the_wallet_closes_the_page(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    page = pages.open(bridge, encoded(PATH))
    page.exchange(b"one")
    fake.unplug(PATH)
    assert page.closed_by_bridge_saying() == (1000, "wallet unplugged")
    bridge.wait_for_log("closed ok", timeout=TIMEOUT)  # logged once the page has answered
    log = bridge.stderr()
    assert log.index("Device was plugged out") < log.index("closed ok")
    assert fake.open_handles(PATH) == 0
    assert errors(bridge) == []


def test_a_page_that_closes_mid_exchange_leaves_the_exchange_to_finish(played_bridge, pages):
    bridge, fake = attached(played_bridge, responder=None)  # a wallet that answers only when told
    page = pages.open(bridge, encoded(PATH))
    page.send(frame(b"slow"))
    fake.wait_for_writes(PATH, 1, timeout=TIMEOUT)
    page.close()  # returns once the bridge has answered the close
    bridge.wait_for_log("WS RX: Close(", timeout=TIMEOUT)
    # The wallet is still in the middle of the exchange: the device stays open for it,
    # and its answer, pushed only now, is still read.
    fake.wait_for_blocked_read(PATH, timeout=TIMEOUT)
    assert fake.open_handles(PATH) == 1
    assert "dev channel closed" not in bridge.stderr()

    fake.push_report(PATH, fake.written(PATH)[0][1:])
    bridge.wait_for_log("dev channel closed", timeout=TIMEOUT)
    assert fake.wait_until(lambda: fake.open_handles(PATH) == 0, timeout=TIMEOUT)
    assert fake.reports_read(PATH) == 1
    assert "message ignored" not in bridge.stderr()


def test_refused_sockets_and_which_of_them_wake_the_presence_detector(played_bridge):
    # With a wallet attached the detector polls without end and takes no wake-up: once the
    # socket route's handle has filled its room, each wake-up it tries is refused with a
    # record, written before the reply. So the records at each reply show whether that
    # request tried to wake the detector.
    bridge, fake = played_bridge(devices=[dict(path="other/wallet", responder="echo")], env=DEBUG)
    bridge.wait_for_log("Found Korvel02 at other/wallet!", timeout=TIMEOUT)

    def refused():
        return bridge.stderr_settled().count("Channel was closed")

    def refused_socket(segment):
        raw = RawSocket(bridge, segment)
        assert (raw.status, raw.body) == (423, b"Device locked")
        raw.close()

    # Unknown path: a wake-up first, then the refusal. Repeated until the handle's room is full.
    for _ in range(3):
        before = refused()
        refused_socket(encoded("no/such:wallet"))
        if refused() == before + 1:
            break
    else:
        raise AssertionError(f"no wake-up was refused:\n{bridge.stderr()}")

    # Not UTF-8 once decoded: refused before any wake-up.
    before = refused()
    refused_socket("%FF")
    assert bridge.stderr_settled().count("Failed to decode string: ") == 1
    assert refused() == before

    before = refused()
    refused_socket(encoded("no/such:wallet"))
    assert refused() == before + 1

    # A wallet that is listed but cannot be opened.
    fake.fail_open(PATH)
    fake.plug(PATH, responder="echo")
    bridge.wait_for_log(FOUND, timeout=TIMEOUT)
    refused_socket(encoded(PATH))
    assert fake.open_handles(PATH) == 0
    assert f"Successfully acquired device: {PATH}" not in bridge.stderr_settled()


def test_every_message_from_the_page_wakes_the_presence_detector_once(played_bridge, pages):
    # With a wallet attached the detector polls without end and takes no wake-up, so the
    # listing and the handshake fill the queue; after that the connection's own handle has
    # room for one more, and every further wake-up is refused with a record.
    bridge, fake = attached(played_bridge)
    listed_paths(bridge)
    page = pages.open(bridge, encoded(PATH))
    before = bridge.stderr_settled().count("Channel was closed")
    page.send(frame(b"a"))
    page.send("text")
    page.ping(b"p")
    page.pong(b"q")
    page.send(b"")
    page.send(frame(b"b"))
    assert page.recv() == frame(b"a")
    assert page.recv() == frame(b"b")
    messages = 6
    log = bridge.stderr_settled()
    refused = log.count("Channel was closed") - before
    assert messages - 1 <= refused <= messages
    assert log.count("Notified!") == 1


def test_a_stalled_wallet_stops_the_reading_and_bounds_memory(played_bridge, pages):
    bridge, fake = attached(played_bridge, responder=None)
    page = pages.open(bridge, encoded(PATH))
    message = frame(bytes(range(256)) * 3 + bytes(249))  # 1 KiB in all
    page.send(message)
    fake.wait_for_writes(PATH, packet_count(1017), timeout=TIMEOUT)
    baseline = rss_kib(bridge.proc.pid)

    # One message at the wallet, 128 queued, one waiting for room: then the bridge reads no
    # more, its socket buffers fill, and the page's transport has to keep bytes back.
    async def send_until_held_back():
        sent = 0
        while page.ws.transport.get_write_buffer_size() == 0:
            await page.ws.send(message)
            sent += 1
            assert sent < 100_000, "the bridge never stopped reading"
        return sent

    sent = pages.run(send_until_held_back())
    bridge.wait_for_count("WS RX: Binary(", 129, TIMEOUT)
    peak = rss_kib(bridge.proc.pid)
    read = bridge.stderr().count("WS RX: Binary(")
    assert 129 <= read <= 131, read
    assert len(fake.written(PATH)) == packet_count(1017)
    growth = peak - baseline
    print(f"\nback-pressure: {sent} messages of 1 KiB sent until held back, {read} read by the bridge; "
          f"VmRSS {baseline} KiB before, {peak} KiB after, growth {growth} KiB")
    # Sanitizer runtimes add shadow memory and event history for every access.
    assert growth < (100 if SANITIZED else 20) * 1024


def test_traffic_records_are_debug_only(played_bridge, pages):
    """At the default level a 7,019-byte exchange leaves no long line; at debug its records
    carry every byte."""
    payload = bytes((i * 7) % 256 for i in range(7019))
    for env in (None, DEBUG):
        bridge, fake = attached(played_bridge, env=env)
        page = pages.open(bridge, encoded(PATH))
        page.exchange(payload)
        page.close()
        bridge.wait_for_log("closed ok" if env else "dev channel closed", timeout=TIMEOUT)
        lines = bridge.stderr().splitlines()
        if env is None:
            assert max(len(line) for line in lines) <= 200, max(lines, key=len)[:300]
            assert not any("WS RX: " in line or "WS TX: " in line for line in lines)
        else:
            framed = "[" + ", ".join(str(b) for b in frame(payload)) + "]"
            assert ("DEBUG", f"WS RX: Binary({framed})") in records(bridge)
            assert ("DEBUG", f"WS TX: {framed}") in records(bridge)
            assert ("DEBUG", "WS RX: Close(1000, \"\")") in records(bridge)


def test_a_message_above_64_kib_is_refused_with_1009(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    page = pages.open(bridge, encoded(PATH))
    page.send(frame(bytes(64 * 1024 - 7)))  # the largest allowed: the device loop refuses it
    bridge.wait_for_log("message ignored: Message won't fit in buffer", timeout=TIMEOUT)
    page.exchange(b"fits")
    page.send(bytes(64 * 1024 + 1))
    assert page.closed_by_bridge() == 1009
    bridge.wait_for_log("dev channel closed", timeout=TIMEOUT)
    assert bridge.stderr().count("WS RX: Binary(") == 2  # the large ones never reach the log either


def close_code_answered(raw, code, in_pieces=False):
    """Sends a close frame with `code` on a raw socket; returns the code of the bridge's answer."""
    close = masked(0x8, struct.pack(">H", code))
    if in_pieces:
        raw.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for byte in close:
            raw.sock.sendall(bytes([byte]))
    else:
        raw.sock.sendall(close)
    data = raw.body
    while len(data) < 4:
        chunk = raw.sock.recv(4096)
        assert chunk, f"no close frame came back: {data!r}"
        data += chunk
    assert data[0] == 0x88, data
    return struct.unpack(">H", data[2:4])[0]


# The codes a peer may send come back as they are; any other is a protocol error (1002).
CLOSE_CODES = [(1000, 1000), (1001, 1001), (1013, 1013), (3000, 3000), (4999, 4999), (5000, 1002), (65535, 1002),
               (999, 1002), (1004, 1002), (1005, 1002), (1006, 1002), (1015, 1002), (2999, 1002)]


def test_a_close_code_a_peer_may_not_send_is_answered_with_1002(played_bridge):
    bridge, fake = attached(played_bridge)
    for code, answer in CLOSE_CODES:
        raw = RawSocket(bridge, encoded(PATH))
        assert raw.status == 101
        assert close_code_answered(raw, code) == answer, code
        raw.close()
    raw = RawSocket(bridge, encoded(PATH))
    assert close_code_answered(raw, 5000, in_pieces=True) == 1002
    raw.close()
    assert bridge.proc.poll() is None


def reset_by_the_page(bridge, fake, pages):
    raw = RawSocket(bridge, encoded(PATH))
    assert raw.status == 101
    raw.send_binary(frame(b"reset"))
    fake.wait_for_writes(PATH, 1, timeout=TIMEOUT)
    raw.reset()
    bridge.wait_for_count("ERROR korvel_bridge::web] WS RX: ", 1, TIMEOUT)
    # The exchange under way still ends with the wallet; its answer has nowhere to go.
    fake.push_report(PATH, fake.written(PATH)[0][1:])
    bridge.wait_for_log("dev channel closed", timeout=TIMEOUT)
    bridge.wait_for_log("Failed, connection closed? ", timeout=TIMEOUT)


def wallet_gone_mid_answer(bridge, fake, pages):
    page = pages.open(bridge, encoded(PATH))
    page.send(frame(bytes(58)))  # two packets each way
    fake.wait_for_writes(PATH, 2, timeout=TIMEOUT)
    fake.push_report(PATH, fake.written(PATH)[0][1:])
    assert fake.wait_until(lambda: fake.reports_read(PATH) == 1, timeout=TIMEOUT)
    fake.wait_for_blocked_read(PATH, timeout=TIMEOUT)
    fake.fail_reads(PATH)
    bridge.wait_for_log("message ignored: ", timeout=TIMEOUT)
    # A wallet whose reads fail is given up at once.
    assert page.closed_by_bridge() == 1000
    fake.unplug(PATH)
    assert fake.wait_until(lambda: listed_paths(bridge) == [], timeout=TIMEOUT)
    fake.reset()  # the fake keeps a path's failing reads across pluggings
    fake.plug(PATH)
    bridge.wait_for_count(FOUND, 2, TIMEOUT)


def garbage_from_the_wallet(bridge, fake, pages):
    page = pages.open(bridge, encoded(PATH))
    page.send(frame(b"garbage"))
    fake.wait_for_writes(PATH, 1, timeout=TIMEOUT)
    garbage = bytearray(random.Random(7).randbytes(64))
    garbage[0] = 0x00  # never the wallet's channel id
    fake.push_report(PATH, garbage)
    bridge.wait_for_log("message ignored: Wrong CID", timeout=TIMEOUT)


@pytest.mark.parametrize("fault", [reset_by_the_page, wallet_gone_mid_answer, garbage_from_the_wallet])
def test_faults_leave_the_bridge_serving(played_bridge, pages, fault):
    bridge, fake = attached(played_bridge, responder=None)
    fault(bridge, fake, pages)
    fake.set_responder(PATH, "echo")
    page = pages.open(bridge, encoded(PATH))
    page.exchange(b"again")
    assert fake.double_open_violations() == 0
    assert bridge.proc.poll() is None
