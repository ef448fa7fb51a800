"""A takeover that waits for a wallet busy with an exchange, through the real binary with the
fake hidapi preloaded: while it waits, the rest of the bridge goes on serving; when the
exchange ends, the takeover completes as it always has; when descriptors run short, it gives
way like a connection whose client owes a request."""
import asyncio
import select
import socket
import statistics
import time

import pytest
import websockets

from conftest import PERSONALITIES, descriptors
from test_abuse import exchange, get_info, open_socket, set_soft_limit
from test_relay import (TIMEOUT, Page, encoded, frame, listed_paths, masked, pages,  # noqa: F401 (pages: a fixture)
                        read_head, upgrade_request)

STALLED = "usb/stalled wallet"
OTHER = "usb/other wallet"
LEAVING = "usb/leaving wallet"
USB_DEBUG = {"KORVEL_LOG": "info,korvel_bridge::usb=debug"}
# A deadline, not a speed goal (bench/takeover_wait.py measures): a listing that waited for
# the stalled exchange would never answer, since the test ends that exchange only later.
LISTING_DEADLINE = 5.0

pytestmark = pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)


def open_later(pages, bridge, segment):
    """Starts opening a page's socket; the future gives the Page once the upgrade is answered."""
    async def connect():
        ws = await websockets.connect(f"ws://127.0.0.1:{bridge.port}/api/v1/socket/{segment}",
                                      ping_interval=None, max_size=None, open_timeout=None,
                                      close_timeout=TIMEOUT)
        pages.opened.append(ws)
        return Page(pages, ws)
    return asyncio.run_coroutine_threadsafe(connect(), pages.loop)


def test_a_takeover_waiting_for_a_stalled_exchange_holds_up_nothing_else(played_bridge, pages):
    bridge, fake = played_bridge(devices=[dict(path=STALLED, responder="none"), dict(path=OTHER, responder="echo"),
                                          dict(path=LEAVING, responder="echo")], env=USB_DEBUG)
    for path in (STALLED, OTHER, LEAVING):
        bridge.wait_for_log(f"Found Korvel02 at {path}!", timeout=TIMEOUT)
    holder = pages.open(bridge, encoded(STALLED))
    holder.send(frame(b"stalled"))
    assert fake.wait_for_writes(STALLED, 1, timeout=TIMEOUT)
    connected = bridge.stderr().count("Client connected")
    takeover = open_later(pages, bridge, encoded(STALLED))
    bridge.wait_for_count("Client connected", connected + 1, TIMEOUT)  # its request is in, and it waits

    everyone = {encoded(STALLED), encoded(OTHER), encoded(LEAVING)}
    latencies = []
    for _ in range(100):
        began = time.perf_counter()
        assert set(listed_paths(bridge, LISTING_DEADLINE)) == everyone
        latencies.append(time.perf_counter() - began)
    other = pages.open(bridge, encoded(OTHER))
    for i in range(100):
        other.exchange(bytes([i]) * 16)
    fake.unplug(LEAVING)
    assert fake.wait_until(lambda: encoded(LEAVING) not in listed_paths(bridge, LISTING_DEADLINE), timeout=TIMEOUT)
    assert not takeover.done(), "the takeover did not wait for the exchange"
    assert fake.open_handles(STALLED) == 1

    # The exchange in flight ends with the wallet; then the older page is closed and the
    # newer one gets the wallet, opened once.
    fake.set_responder(STALLED, "echo")
    fake.push_report(STALLED, fake.written(STALLED)[0][1:])
    assert holder.recv() == frame(b"stalled")
    assert holder.closed_by_bridge() == 1000
    newer = takeover.result(TIMEOUT)
    newer.exchange(b"after the takeover")
    assert bridge.stderr_settled().count(f"Successfully acquired device: {STALLED}") == 2
    assert fake.open_handles(STALLED) == 1
    assert fake.double_open_violations() == 0
    latencies.sort()
    print(f"\nlisting while a takeover waits: median {statistics.median(latencies) * 1000:.2f} ms, "
          f"max {latencies[-1] * 1000:.2f} ms over {len(latencies)}")


# A client may send bytes before its handshake is answered: they stay unread, so its socket
# stays readable and cannot show the shedding; the takeover gives way all the same.
@pytest.mark.parametrize("early", [b"", b"x"], ids=["quiet", "early bytes"])
def test_a_waiting_takeover_gives_way_when_descriptors_run_short(played_bridge, early):
    bridge, fake = played_bridge(devices=[dict(path=STALLED, responder="none")], env=USB_DEBUG)
    bridge.wait_for_log(f"Found Korvel02 at {STALLED}!", timeout=TIMEOUT)
    holder = open_socket(bridge, encoded(STALLED))
    holder.sendall(masked(0x2, frame(b"stalled")))
    assert fake.wait_for_writes(STALLED, 1, timeout=TIMEOUT)
    before = descriptors(bridge.proc.pid)
    takeover = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
    takeover.sendall(upgrade_request(encoded(STALLED)))
    bridge.wait_for_log(f"Waiting for the holder of {STALLED} to give it up", timeout=TIMEOUT)
    if early:
        takeover.sendall(early)
        time.sleep(0.2)  # read as the takeover waits, not with its head

    # Room for 40 more clients: those that come make the longest wait give way, which is the
    # takeover's, before they run the bridge out of descriptors. Each is answered once the
    # room for it has been made. The takeover's client sees the connection closed without an
    # answer. The bridge counts its connections rather than its descriptors, so the takeover
    # is chosen once 40 less the reserve (16), less what the count leaves out (the wallet's
    # handle, and what else the process has open at the moment), have come: about 25. Its end
    # comes on its own thread, which a busy machine may run late.
    pid = bridge.proc.pid
    hard = set_soft_limit(pid, descriptors(pid) + 40)
    clients = []
    try:
        while not select.select([takeover], [], [], 0)[0]:
            if len(clients) == 36:  # still short of the limit, where any wait would give way
                assert select.select([takeover], [], [], TIMEOUT)[0], "the waiting takeover did not give way"
                break
            clients.append(socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT))
            clients[-1].sendall(b"GET /api/info HTTP/1.1\r\nHost: localhost\r\n\r\n")
            assert read_head(clients[-1]).startswith(b"HTTP/1.1 200 ")
        try:
            assert takeover.recv(4096) == b"", "the waiting takeover was answered"
        except ConnectionResetError:
            pass  # closed as well
    finally:
        set_soft_limit(pid, hard)
    takeover.close()
    for s in clients:
        s.close()
    assert get_info(bridge.port) == b'{"version":"1.5.0"}'
    # The takeover's descriptor went with it, as the clients' did: none is held while the
    # holder keeps the wallet.
    assert fake.wait_until(lambda: descriptors(pid) <= before, timeout=TIMEOUT), \
        f"{descriptors(pid)} descriptors open, {before} before the takeover"

    # The holder's exchange ends as usual, and the wallet is free for the next page. (The
    # holder had been asked to give the wallet up, and does: its close frame may follow the
    # answer in the same read.)
    fake.set_responder(STALLED, "echo")
    fake.push_report(STALLED, fake.written(STALLED)[0][1:])
    expected = frame(b"stalled")
    answer = b""
    while len(answer) < 2 + len(expected):
        answer += holder.recv(4096)
    assert answer[2 : 2 + len(expected)] == expected
    holder.close()
    page = open_socket(bridge, encoded(STALLED))
    assert exchange(page, b"next page")
    page.close()
    assert fake.double_open_violations() == 0
