"""Attackers that reconnect as soon as they are shed, 400 of each kind against a soft limit
of 256 descriptors, with the bridge on two processors: a well-behaved client's GET /api/info
still gets its answer within a second at least 99 times in 100, and a page still opens a
free wallet and exchanges. Against a sanitizer build the attackers pause before they come
back. Each test prints the figures it measured (bench/abuse_figures.sh collects them)."""
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import pytest

from test_abuse import (INFO, SANITIZED, Gauge, assert_alive_and_serving, exchange, open_socket, raise_own_limit,
                        set_soft_limit)
from reconnecting import KINDS
from test_relay import frame, masked

ATTACKERS = 400
LIMIT = 256
REQUESTS = 100
DEADLINE = 1.0
PACE = 0.05  # between the client's requests: they meet the attack over 5 s
TIMEOUT = 30.0
# A sanitizer build serves several times slower, and attackers that come straight back would
# measure only that: there they come back after a pause, from one process.
PROCESSES = 1 if SANITIZED else 4
PAUSE = 0.5 if SANITIZED else 0.0
STALLED = "wallet/stalled"
FREE = "wallet/free"
# HTTP/2 attackers make and drop a session of the protocol's library at every connection, some
# 25,000 to 45,000 a second on the bridge's worker threads, and the allocator keeps each
# thread's share at its peak: 9.4 to 14.4 MiB in all was seen at a limit of 256 with the
# machine idle or busy, and once 16.2 MiB.
CHURN_KIB = {"http2": 6 * 1024}
HELPER = os.path.join(os.path.dirname(__file__), "reconnecting.py")


def segment(path):
    return path.replace("/", "%2F")


def pin(pid, cpus):
    """Every thread of `pid` to `cpus`, as `taskset -a -p` does; threads started later
    inherit it."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        os.sched_setaffinity(int(tid), cpus)


def info_within(port, seconds):
    """How long GET /api/info on a fresh connection took to be answered in full, if it was
    within `seconds`; else None."""
    began = time.monotonic()
    deadline = began + seconds
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
            s.sendall(b"GET /api/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                s.settimeout(max(0.001, deadline - time.monotonic()))
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    took = time.monotonic() - began
    return took if took <= seconds and data.startswith(b"HTTP/1.1 200 ") and data.endswith(INFO) else None


def fresh_requests(port):
    """REQUESTS GET /api/info on fresh connections, PACE apart, each given DEADLINE: how long
    those answered in time took, shortest first, and how long they all took."""
    began = time.monotonic()
    latencies = []
    for i in range(REQUESTS):
        latencies.append(info_within(port, DEADLINE))
        time.sleep(max(0.0, began + (i + 1) * PACE - time.monotonic()))
    return sorted(t for t in latencies if t is not None), time.monotonic() - began


def answered_figures(answered):
    """How many fresh requests were answered within the deadline, and how soon."""
    times = answered or [0.0]
    return (f"{len(answered)} of {REQUESTS} GET /api/info answered within {DEADLINE:.0f} s "
            f"(median {statistics.median(times) * 1000:.0f} ms, slowest {times[-1] * 1000:.0f} ms)")


def assert_served(bridge, answered):
    """At least 99 of the fresh requests were answered in time, and a page opens the free
    wallet and exchanges."""
    assert len(answered) >= REQUESTS * 99 // 100
    page = open_socket(bridge, segment(FREE))
    assert exchange(page, b"under attack"), "the page's exchange did not come back"
    page.close()


class Attack:
    """`count` attackers of one kind in processes of their own, one per processor other than
    the bridge's (up to PROCESSES), and what they have reported so far."""

    def __init__(self, kind, port, cpus, count=ATTACKERS):
        cpus = sorted(cpus)[:PROCESSES]
        self.procs = [subprocess.Popen([sys.executable, HELPER, kind, str(port), str(count // len(cpus)),
                                        segment(STALLED), str(PAUSE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                      for _ in cpus]
        for proc, cpu in zip(self.procs, cpus):
            os.sched_setaffinity(proc.pid, {cpu})
        self._each = [{"opened": 0, "closed": 0} for _ in self.procs]
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(i,), daemon=True) for i in range(len(self.procs))]
        for r in self._readers:
            r.start()

    @property
    def counts(self):
        with self._changed:
            return {k: sum(c[k] for c in self._each) for k in ("opened", "closed")}

    def _read(self, i):
        for line in self.procs[i].stdout:
            with self._changed:
                self._each[i] = json.loads(line)
                self._changed.notify_all()

    def wait_for_closed(self, count, timeout):
        """Waits until the bridge has closed `count` attacker connections; returns the counts."""
        closed = lambda: sum(c["closed"] for c in self._each)  # noqa: E731
        with self._changed:
            assert self._changed.wait_for(lambda: closed() >= count, timeout), \
                f"the bridge closed only {closed()} attacker connections in {timeout} s"
        return self.counts

    def stop(self):
        for proc in self.procs:
            proc.stdin.close()
        for proc, reader in zip(self.procs, self._readers):
            proc.wait(timeout=60)
            reader.join()


@pytest.mark.skipif("undefined" in os.environ.get("KORVEL_SANITIZE", ""),
                    reason="the bridge reaches its descriptor limit, where UBSan's vptr check, which probes "
                           "memory through a pipe of its own, reports valid objects as invalid")
@pytest.mark.parametrize("kind", KINDS)
def test_reconnecting_attackers_leave_room_for_clients(played_bridge, kind):
    raise_own_limit(4 * ATTACKERS)
    bridge, fake = played_bridge(devices=[dict(path=STALLED, responder="none"), dict(path=FREE, responder="echo")])
    for path in (STALLED, FREE):
        bridge.wait_for_log(f"Found Korvel02 at {path}!")
    pid = bridge.proc.pid
    allowed = sorted(os.sched_getaffinity(0))
    bridge_cpus = set(allowed[:2])
    pin(pid, bridge_cpus)
    # A page holds the stalled wallet with an exchange in flight: a takeover of it waits.
    holder = open_socket(bridge, segment(STALLED))
    holder.sendall(masked(0x2, frame(b"stalled")))
    fake.wait_for_writes(STALLED, 1)
    set_soft_limit(pid, LIMIT)
    gauge = Gauge(pid)

    attack = Attack(kind, bridge.port, set(allowed[2:]) or bridge_cpus)
    try:
        # The client comes once every attacker has been shed and has come back, once on average.
        before = attack.wait_for_closed(ATTACKERS, TIMEOUT)
        answered, took = fresh_requests(bridge.port)
        during = attack.counts
        shed = during["closed"] - before["closed"]
        print(f"\nreconnecting {kind}: {answered_figures(answered)}; "
              f"meanwhile the bridge closed {shed} attacker connections ({shed / took:.0f}/s); "
              f"descriptors peak {gauge.fds_peak} of {LIMIT}")
        assert_served(bridge, answered)
    finally:
        attack.stop()
    assert fake.open_count(STALLED) == 1, "a takeover got the stalled wallet"
    holder.close()
    gauge.stop(f"reconnecting {kind}", connections=LIMIT, churn_kib=CHURN_KIB.get(kind, 0))
    assert gauge.fds_peak <= LIMIT
    assert_alive_and_serving(bridge)
