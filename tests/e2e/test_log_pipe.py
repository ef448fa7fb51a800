"""Standard error on a pipe that nobody reads (a terminal paused with Ctrl-S, `| less`, a
stalled journal): the bridge goes on answering, and once the pipe is read again it says how
many records it had to drop, and every line is a whole record."""
import http.client
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import SANITIZER_REPORTS
from test_relay import DEBUG, PATH, RECORD, TIMEOUT, encoded, listed_paths, pages  # noqa: F401

REQUESTS, CLIENTS, EXCHANGES = 10_000, 4, 1_000
DROPPED = "log records dropped: the log was not read"


class UnreadPipe:
    """A pipe for the bridge's standard error, read only once `start_reading` is called."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        self.data = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)

    def given(self):
        """The write end has been handed to the bridge: ours goes."""
        os.close(self.write_end)
        self.write_end = None

    def start_reading(self):
        self.reader.start()

    def _read(self):
        while chunk := os.read(self.read_end, 65536):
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


def get_info(port, count):
    """`count` GET /api/info on one kept-alive connection, each answered within the deadline."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        for _ in range(count):
            conn.request("GET", "/api/info")
            reply = conn.getresponse()
            reply.read()
            assert reply.status == 200
    finally:
        conn.close()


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

    text = log.text()
    assert not any(marker in text for marker in SANITIZER_REPORTS), text[-3000:]
    lines = text.splitlines()
    torn = [line for line in lines if not RECORD.match(line)]
    assert not torn, f"{len(torn)} lines are not whole records, e.g. {torn[0][:300]!r}"
    assert any(line.endswith(DROPPED) and " WARN  logging] " in line for line in lines)
