"""Standard error on a pipe that nobody reads (a terminal paused with Ctrl-S, `| less`, a
stalled journal): the bridge goes on answering, and once the pipe is read again it says how
many records it had to drop, and every line is a whole record. On a pipe read, but too slowly
for what is logged, it says so once a second, with the count since the last warning."""
import http.client
import os
import re
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BRIDGE_BIN, SANITIZER_REPORTS
from test_relay import DEBUG, PATH, RECORD, TIMEOUT, encoded, listed_paths, pages  # noqa: F401

REQUESTS, CLIENTS, EXCHANGES = 10_000, 4, 1_000
DROPPED = "log records dropped: the log was not read"
SLOWLY = "log records dropped: the log is read too slowly for what is logged"
WARNING = re.compile(r"^\[(\S+) WARN  logging\] (\d+) log records dropped: (.*)$", re.M)


class UnreadPipe:
    """A pipe for the bridge's standard error, read only once `start_reading` is called; with
    `gated_reads` (bytes), each read takes at most that many and waits for a `let_read()`, so
    that the reader keeps pace with what the test makes the bridge log, however fast or slow
    the machine is."""

    def __init__(self, gated_reads=None):
        self.read_end, self.write_end = os.pipe()
        self.read_size = gated_reads or 65536
        self.gate = threading.Semaphore(0) if gated_reads else None
        self.closing = False
        self.data = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)

    def given(self):
        """The write end has been handed to the bridge: ours goes."""
        os.close(self.write_end)
        self.write_end = None

    def start_reading(self):
        self.reader.start()

    def let_read(self):
        if self.gate:
            self.gate.release()

    def _read(self):
        while True:
            if self.gate and not self.closing:
                self.gate.acquire()
            if not (chunk := os.read(self.read_end, self.read_size)):
                break
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")

    def wait_for(self, text, start=0, timeout=TIMEOUT):
        """Waits for `text` at or after `start`; returns where it is."""
        deadline = time.monotonic() + timeout
        while (at := self.text().find(text, start)) < 0:
            assert time.monotonic() < deadline, f"{text!r} not logged; the log read so far:\n{self.text()[-3000:]}"
            time.sleep(0.02)
        return at

    def close(self):
        if self.write_end is not None:
            os.close(self.write_end)
        self.closing = True
        self.let_read()
        if self.reader.is_alive():
            self.reader.join(TIMEOUT)  # it reads to the end, which comes when the bridge has gone
        if not self.reader.is_alive():
            os.close(self.read_end)


@pytest.fixture
def unread_pipe():
    """Torn down after the bridges, which hold its write end."""
    pipe = UnreadPipe()
    yield pipe
    pipe.close()


def get_info(port, count, answered=None):
    """`count` GET /api/info on one kept-alive connection, each answered within the deadline;
    `answered(i)` is called after the i-th answer."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        for i in range(count):
            conn.request("GET", "/api/info")
            reply = conn.getresponse()
            reply.read()
            assert reply.status == 200
            if answered:
                answered(i)
    finally:
        conn.close()


def whole_records(text):
    """The lines of `text`, each of which must be a whole record."""
    assert not any(marker in text for marker in SANITIZER_REPORTS), text[-3000:]
    lines = text.splitlines()
    torn = [line for line in lines if not RECORD.match(line)]
    assert not torn, f"{len(torn)} lines are not whole records, e.g. {torn[0][:300]!r}"
    return lines


@pytest.mark.parametrize("env", [None, DEBUG], ids=["default_level", "debug"])
def test_a_log_nobody_reads_holds_up_no_reply(unread_pipe, played_bridge, pages, env):
    log = unread_pipe
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="echo")], env=env, stderr=log.write_end)
    log.given()

    with ThreadPoolExecutor(CLIENTS) as clients:
        for done in [clients.submit(get_info, bridge.port, REQUESTS // CLIENTS) for _ in range(CLIENTS)]:
            done.result()

    deadline = time.monotonic() + TIMEOUT
    while listed_paths(bridge) != [encoded(PATH)]:
        assert time.monotonic() < deadline, "the wallet was never listed"
        time.sleep(0.02)
    page = pages.open(bridge, encoded(PATH))
    for i in range(EXCHANGES):
        page.exchange(bytes([i % 256]) * (i % 200))
    page.close()

    log.start_reading()
    dropped_at = log.wait_for(DROPPED)
    get_info(bridge.port, 1)  # a record logged once the pipe is read again
    log.wait_for("Client connected", dropped_at)

    assert any(line.endswith(DROPPED) and " WARN  logging] " in line for line in whole_records(log.text()))
    # Nothing was read while records were lost: no warning says the log was read.
    assert SLOWLY not in log.text()


@pytest.fixture
def slow_pipe():
    """A pipe read from the start, 1.5 KiB once for every 10 requests of a client, which log
    about 2.9 KB at debug: however fast or slow the machine, the bridge logs faster than the
    pipe is read, and the pipe is read many times a second. Torn down after the bridges."""
    pipe = UnreadPipe(gated_reads=1536)
    pipe.start_reading()
    yield pipe
    pipe.close()


def test_a_log_read_too_slowly_gets_one_warning_a_second(slow_pipe, played_bridge):
    """At debug: each warning says the log is read too slowly, none comes within a second of
    another (whole seconds in the records' time), and requests are answered meanwhile."""
    log = slow_pipe
    bridge, _ = played_bridge(env=DEBUG, stderr=log.write_end)
    log.given()
    deadline = time.monotonic() + TIMEOUT
    with ThreadPoolExecutor(CLIENTS) as clients:
        while len(WARNING.findall(log.text())) < 2:
            assert time.monotonic() < deadline, f"fewer than two warnings; the log read so far:\n{log.text()[-3000:]}"
            paced = lambda i: (i % 10 == 9) and log.let_read()  # noqa: E731
            for done in [clients.submit(get_info, bridge.port, 100, paced) for _ in range(CLIENTS)]:
                done.result()
    text = log.text()
    warnings = WARNING.findall(text)
    assert all(why == SLOWLY.split(": ", 1)[1] for _, _, why in warnings), warnings
    assert all(int(count) > 0 for _, count, _ in warnings), warnings
    times = [when for when, _, _ in warnings]
    assert len(set(times)) == len(times), f"two warnings within one second: {times}"
    whole_records(text[:text.rfind("\n") + 1])


def test_a_log_nobody_reads_holds_the_exit_only_briefly(unread_pipe, played_bridge):
    log = unread_pipe
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="echo")], env=DEBUG, stderr=log.write_end)
    log.given()
    get_info(bridge.port, 2_000)  # far more records than the pipe holds
    failed = time.monotonic()
    fake.fail_enumeration()  # the watch for wallets fails: the bridge ends by itself
    assert bridge.wait(timeout=TIMEOUT) == 0
    print(f"\nexited {time.monotonic() - failed:.2f} s after the failure, its log unread")
    log.start_reading()
    log.reader.join(TIMEOUT)
    whole_records(log.text())


def run_at_debug(*args):
    if not BRIDGE_BIN:
        pytest.skip("KORVEL_BRIDGE_BIN is not set (run through ctest)")
    return subprocess.run([BRIDGE_BIN, *args], capture_output=True, text=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL, env={**os.environ, "KORVEL_LOG": "debug"})


@pytest.mark.parametrize("failure", ["busy port", "bad port"])
def test_the_last_line_comes_after_every_record(start_bridge, failure):
    if failure == "busy port":
        r = run_at_debug("--port", str(start_bridge().port))
        last = "error binding to 127.0.0.1:"
    else:
        r = run_at_debug("--port", "81a")
        last = "Error: invalid digit"
    lines = r.stderr.splitlines()
    assert lines and lines[-1].startswith(last), r.stderr
    assert all(RECORD.match(line) for line in lines[:-1]), r.stderr
    # A bad port stops the start before anything has logged; a busy one after the start's records.
    assert failure == "bad port" or len(lines) > 1, r.stderr
