"""Admission with everything at once, at a low descriptor limit the bridge starts with and on
two processors: an attacker holding every event stream it is given, 20 pages holding 20
wallets (and one more mid-exchange, which the takeover attackers wait for), and reconnecting
attackers of every kind (fewer against a sanitizer build). At least 99 of 100 fresh GET /api/info are answered within a second,
a page opens a free wallet and exchanges, and every held page still exchanges afterwards.
CI runs one limit (KORVEL_ADMISSION_LIMIT, 160 unless set); bench/admission_sweep.sh runs
128, 160, 256 and 1,024 and prints the figures. A connection shed is reset, not closed."""
import os
import socket

import pytest

from reconnecting import KINDS
from test_abuse import SANITIZED, Gauge, exchange, open_socket, raise_own_limit
from test_abuse_reconnecting import (ATTACKERS, FREE, TIMEOUT, Attack, answered_figures, assert_served, fresh_requests,
                                     pin, segment)
from test_relay import frame, masked

LIMIT = int(os.environ.get("KORVEL_ADMISSION_LIMIT", "160"))
# Against a sanitizer build, which serves several times slower, as many attackers in all as the
# suite of reconnecting attackers sends of one kind; otherwise that many of each kind.
EACH = ATTACKERS // len(KINDS) if SANITIZED else ATTACKERS
HELD = 20
STALLED = "wallet/stalled"


# Both tests run the bridge out of descriptors.
AT_THE_LIMIT = pytest.mark.skipif("undefined" in os.environ.get("KORVEL_SANITIZE", ""),
                                  reason="the bridge reaches its descriptor limit, where UBSan's vptr check, which "
                                         "probes memory through a pipe of its own, reports valid objects as invalid")


def held(i):
    return f"wallet/held-{i}"


def open_event_streams(port, most=64):
    """Event streams taken until the bridge refuses one, at most `most`: their sockets."""
    request = f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    taken = []
    while len(taken) < most:
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        s.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        if not head.startswith(b"HTTP/1.1 200 "):
            assert head.startswith(b"HTTP/1.1 503 "), head
            s.close()
            break
        taken.append(s)
    return taken


@AT_THE_LIMIT
def test_fresh_clients_are_served_under_every_attack_at_once(played_bridge):
    raise_own_limit(4 * ATTACKERS)
    wallets = [dict(path=held(i), responder="echo") for i in range(HELD)]
    bridge, fake = played_bridge(devices=[*wallets, dict(path=STALLED, responder="none"),
                                          dict(path=FREE, responder="echo")], limit=LIMIT)
    for path in (*(held(i) for i in range(HELD)), STALLED, FREE):
        bridge.wait_for_log(f"Found Korvel02 at {path}!", timeout=TIMEOUT)
    pid = bridge.proc.pid
    allowed = sorted(os.sched_getaffinity(0))
    bridge_cpus = set(allowed[:2])
    pin(pid, bridge_cpus)
    pages = [open_socket(bridge, segment(held(i))) for i in range(HELD)]
    holder = open_socket(bridge, segment(STALLED))
    holder.sendall(masked(0x2, frame(b"stalled")))
    fake.wait_for_writes(STALLED, 1)
    streams = open_event_streams(bridge.port)
    gauge = Gauge(pid)

    others = allowed[2:] or sorted(bridge_cpus)
    attacks = [Attack(kind, bridge.port, {others[i % len(others)]}, EACH) for i, kind in enumerate(KINDS)]
    try:
        # The client comes once every attacker of every kind has been closed once, on average.
        for attack in attacks:
            attack.wait_for_closed(EACH, TIMEOUT)
        answered, _ = fresh_requests(bridge.port)
        print(f"\nadmission at {LIMIT} descriptors: {answered_figures(answered)} beside {len(streams)} event streams, "
              f"{HELD + 1} held WebSockets and {EACH} reconnecting attackers of each of {len(KINDS)} kinds; "
              f"descriptors peak {gauge.fds_peak} of {LIMIT}")
        assert_served(bridge, answered)
    finally:
        for attack in attacks:
            attack.stop()
    # A WebSocket session is never shed.
    for i, page in enumerate(pages):
        assert exchange(page, bytes([i])), f"held page {i} lost its wallet"
        page.close()
    for s in streams:
        s.close()
    holder.close()
    gauge.stop(f"admission at {LIMIT}", connections=LIMIT)
    assert gauge.fds_peak <= LIMIT
    assert fake.open_count(STALLED) == 1, "a takeover got the stalled wallet"


def time_waits(port):
    """TIME_WAIT entries of connections to the bridge's `port` that the bridge closed."""
    with open("/proc/net/tcp") as table:
        return sum(1 for line in list(table)[1:]
                   if line.split()[3] == "06" and int(line.split()[1].split(":")[1], 16) == port)


# Shedding drops a connection the bridge does not serve: it is reset, so that a flood of clients
# that come back as soon as they are shed leaves no TIME_WAIT behind, in whose way a new client's
# handshake could come and be dropped.
@AT_THE_LIMIT
def test_a_shed_connection_is_reset(start_bridge):
    bridge = start_bridge(preload_fake=True, limit=64)
    # More than the limit holds: the first, the longest wait, is shed to make room.
    idle = [socket.create_connection(("127.0.0.1", bridge.port), timeout=TIMEOUT) for _ in range(64)]
    with pytest.raises(ConnectionResetError):
        assert idle[0].recv(1) != b"", "the shed connection was closed, not reset"
    assert time_waits(bridge.port) == 0
    for s in idle:
        s.close()
