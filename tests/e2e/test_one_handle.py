"""One handle per wallet and one waiting takeover per wallet, through the real binary with the
fake hidapi preloaded: an entry lost for one scan never lets a second page open the wallet
beside the first, and takeovers that pile up on a stalled wallet are answered at once."""
import socket
import time

import pytest

from conftest import descriptors
from test_abuse import get_info, set_soft_limit
from test_relay import FOUND, PATH, TIMEOUT, encoded, frame, masked, pages, read_head, upgrade_request  # noqa: F401
from test_takeover_wait import open_later

USB_DEBUG = {"KORVEL_LOG": "info,korvel_bridge::usb=debug"}
GONE = f"Korvel02 at {PATH} is gone"
WAITING = f"waiting for {PATH} to be closed"
ASKED = f"Waiting for the holder of {PATH} to give it up"
ROUNDS = 20


def product_string_lost(bridge, fake, lost):
    fake.plug(PATH, product=None)
    bridge.wait_for_count(GONE, lost + 1, TIMEOUT)
    fake.plug(PATH)
    bridge.wait_for_count(FOUND, lost + 2, TIMEOUT)


def missed_by_an_enumeration(bridge, fake, lost):
    fake.skip_enumerations(PATH)
    bridge.wait_for_count(GONE, lost + 1, TIMEOUT)
    bridge.wait_for_count(FOUND, lost + 2, TIMEOUT)


@pytest.mark.parametrize("lose", [product_string_lost, missed_by_an_enumeration])
def test_an_entry_lost_during_an_exchange_never_has_the_wallet_open_twice(played_bridge, pages, lose):
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="none")], env=USB_DEBUG)
    bridge.wait_for_log(FOUND, timeout=TIMEOUT)
    holder = pages.open(bridge, encoded(PATH))
    for i in range(ROUNDS):
        fake.set_responder(PATH, "none")
        before = len(fake.written(PATH))
        holder.send(frame(bytes([i])))
        assert fake.wait_for_writes(PATH, before + 1, timeout=TIMEOUT)
        lose(bridge, fake, i)
        # The new entry's page waits for the old entry's loop, which is still in its exchange.
        waited = bridge.stderr().count(WAITING)
        newer = open_later(pages, bridge, encoded(PATH))
        bridge.wait_for_count(WAITING, waited + 1, TIMEOUT)
        assert fake.open_handles(PATH) == 1, f"round {i}"

        fake.set_responder(PATH, "echo")
        fake.push_report(PATH, fake.written(PATH)[before][1:])
        assert holder.recv() == frame(bytes([i]))
        assert holder.closed_by_bridge_saying() == (1000, "wallet unplugged")
        holder = newer.result(TIMEOUT)
        holder.exchange(f"round {i}".encode())
    assert fake.double_open_violations() == 0
    assert fake.open_count(PATH) == ROUNDS + 1


def test_of_300_takeovers_of_a_stalled_wallet_only_the_newest_waits(played_bridge, pages):
    takeovers = 300
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="none")], env=USB_DEBUG)
    bridge.wait_for_log(FOUND, timeout=TIMEOUT)
    pid = bridge.proc.pid
    limit = 256
    set_soft_limit(pid, limit)
    holder = pages.open(bridge, encoded(PATH))
    holder.send(frame(b"stalled"))
    assert fake.wait_for_writes(PATH, 1, timeout=TIMEOUT)

    waiting = None
    answered_in = []
    peak = 0
    for i in range(takeovers):
        newer = socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT)
        newer.sendall(upgrade_request(encoded(PATH)))
        if waiting is None:
            bridge.wait_for_log(ASKED, timeout=TIMEOUT)  # the first asks the holder, and waits
        else:
            # The newer takeover has claimed the wallet once the older one is answered.
            began = time.monotonic()
            head = read_head(waiting)
            answered_in.append(time.monotonic() - began)
            assert head.startswith(b"HTTP/1.1 423 "), (i, head)
            waiting.close()
        waiting = newer
        peak = max(peak, descriptors(pid))
        if i % 10 == 0:
            assert get_info(bridge.port, timeout=1.0) == b'{"version":"1.5.0"}'
    assert peak < limit
    assert fake.open_count(PATH) == 1

    # The exchange ends with the wallet; the holder is closed and the newest takeover gets it.
    fake.set_responder(PATH, "echo")
    fake.push_report(PATH, fake.written(PATH)[0][1:])
    assert holder.recv() == frame(b"stalled")
    assert holder.closed_by_bridge_saying() == (1000, "taken over by another page")
    assert read_head(waiting).startswith(b"HTTP/1.1 101 ")
    waiting.sendall(masked(0x2, frame(b"newest")))
    answer = b""
    while len(answer) < 2 + len(frame(b"newest")):
        answer += waiting.recv(4096)
    assert answer[2:] == frame(b"newest")
    waiting.close()
    assert fake.open_count(PATH) == 2
    assert fake.double_open_violations() == 0
    answered_in.sort()
    print(f"\n{takeovers} takeovers: each older one answered 423 within median "
          f"{answered_in[len(answered_in) // 2] * 1000:.2f} ms, max {answered_in[-1] * 1000:.2f} ms; "
          f"peak {peak} descriptors of {limit}")
