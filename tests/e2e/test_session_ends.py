"""How a page's session with its wallet ends, through the real binary: a holder that never
reads gives the wallet up to a newer page, and the close reason says what caused the end,
not which thread saw it first. CI runs a few rounds; bench/session_ends.sh runs the long
forms (KORVEL_SESSION_ROUNDS, KORVEL_HOLDER_MESSAGES) and prints their figures."""
import asyncio
import os
import select
import socket
import struct
import threading
import time

import pytest
import websockets

from conftest import PERSONALITIES, rss_kib
from test_relay import (FOUND, PATH, TIMEOUT, encoded, frame, listed_paths, masked, pages,  # noqa: F401 (a fixture)
                        read_head, upgrade_request)

ROUNDS = int(os.environ.get("KORVEL_SESSION_ROUNDS", "3"))
HOLDER_MESSAGES = int(os.environ.get("KORVEL_HOLDER_MESSAGES", "3000"))
TAKEN_OVER = (1000, "taken over by another page")
UNPLUGGED = (1000, "wallet unplugged")

pytestmark = pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)


def attached(played_bridge, responder="echo"):
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder=responder)])
    bridge.wait_for_log(FOUND, timeout=TIMEOUT)
    return bridge, fake


def replugged(bridge, fake, responder):
    fake.plug(PATH, responder=responder)
    assert fake.wait_until(lambda: listed_paths(bridge) == [encoded(PATH)], timeout=TIMEOUT)


def close_frame(data):
    """The code and reason of the first close frame among a server's frames, else None."""
    at = 0
    while at + 2 <= len(data):
        opcode, size = data[at] & 0x0F, data[at + 1] & 0x7F
        head = {126: 4, 127: 10}.get(size, 2)
        if at + head > len(data):
            return None
        if size == 126:
            size = struct.unpack(">H", data[at + 2:at + 4])[0]
        elif size == 127:
            size = struct.unpack(">Q", data[at + 2:at + 10])[0]
        if at + head + size > len(data):
            return None
        if opcode == 0x8:
            body = data[at + head:at + head + size]
            return struct.unpack(">H", body[:2])[0], body[2:].decode()
        at += head + size
    return None


def send_until_held_back(holder, message, most):
    """Sends `message` on the socket `holder` until `most` are sent or the bridge stops
    reading them."""
    holder.setblocking(False)
    sent, pending = 0, b""
    while sent < most:
        if not pending:
            pending = message
        try:
            pending = pending[holder.send(pending):]
        except BlockingIOError:
            _, writable, _ = select.select([], [holder], [], 1.0)
            if not writable:
                break  # the bridge has stopped reading
            continue
        if not pending:
            sent += 1
    return sent


def test_a_holder_that_never_reads_gives_the_wallet_to_a_newer_page(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    # The holder reads nothing; its small receive buffer fills at once.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    holder.settimeout(TIMEOUT)
    holder.connect(("127.0.0.1", bridge.port))
    holder.sendall(upgrade_request(encoded(PATH), f"127.0.0.1:{bridge.port}"))
    head, early = read_head(holder).split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101")
    baseline = rss_kib(bridge.proc.pid)

    sent = send_until_held_back(holder, masked(0x2, frame(bytes(7019))), HOLDER_MESSAGES)
    peak = rss_kib(bridge.proc.pid)
    answered = len(fake.written(PATH)) // 119

    asked = time.monotonic()
    taker = pages.open(bridge, encoded(PATH))  # 101: the wallet is the taker's
    took = time.monotonic() - asked

    # Read at last: the answers still queued, then the close that says why.
    holder.settimeout(TIMEOUT)
    data = early
    while (closed := close_frame(data)) is None:
        chunk = holder.recv(1 << 20)
        assert chunk, "the holder's connection ended without a close frame"
        data += chunk
    assert closed == TAKEN_OVER
    taker.exchange(b"mine")
    assert fake.double_open_violations() == 0
    print(f"\nholder that never reads: {sent} messages of 7,019 bytes sent, {answered} answered by the wallet; "
          f"takeover got the wallet in {took * 1000:.1f} ms; VmRSS {baseline} KiB before, {peak} KiB held back")
    holder.close()


def test_an_unplug_during_an_exchange_is_told_as_an_unplug(played_bridge, pages):
    bridge, fake = attached(played_bridge, responder=None)
    for round in range(ROUNDS):
        page = pages.open(bridge, encoded(PATH))
        page.send(frame(b"held"))
        assert fake.wait_for_blocked_read(PATH, timeout=TIMEOUT)
        fake.unplug(PATH)
        assert page.closed_by_bridge_saying() == UNPLUGGED, f"round {round}"
        replugged(bridge, fake, None)
    print(f"\nunplug during an exchange: {ROUNDS} of {ROUNDS} told 'wallet unplugged'")


def test_a_holder_hears_of_a_takeover_only_when_the_taker_got_the_wallet(played_bridge, pages):
    bridge, fake = attached(played_bridge)
    outcomes = {True: 0, False: 0}
    for round in range(ROUNDS):
        holder = pages.open(bridge, encoded(PATH))
        holder.exchange(b"held")

        async def take():
            try:
                return await websockets.connect(f"ws://127.0.0.1:{bridge.port}/api/v1/socket/{encoded(PATH)}",
                                                ping_interval=None, open_timeout=TIMEOUT, close_timeout=TIMEOUT)
            except websockets.InvalidStatusCode as refused:
                assert refused.status_code == 423
                return None

        # The takeover and the unplug at the same moment.
        unplug = threading.Thread(target=fake.unplug, args=(PATH,))
        taking = asyncio.run_coroutine_threadsafe(take(), pages.loop)
        unplug.start()
        taker = taking.result(TIMEOUT + 5)
        unplug.join()

        told = holder.closed_by_bridge_saying()
        assert told == (TAKEN_OVER if taker else UNPLUGGED), f"round {round}: taker got {101 if taker else 423}"
        outcomes[taker is not None] += 1
        if taker:
            pages.run(taker.close())
        replugged(bridge, fake, "echo")
    print(f"\ntakeover and unplug at once, {ROUNDS} rounds: taker got 101 in {outcomes[True]}, 423 in {outcomes[False]}; "
          f"the holder heard 'taken over' exactly in those with 101")
