"""What the bridge's measurement scripts share: starting a bridge with the fake hidapi
preloaded, timed HTTP requests on fresh connections, and a bare WebSocket page (the
end-to-end tests' helpers)."""
import argparse
import http.client
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from fakewallet import FakeHid, preload_env  # noqa: E402
from test_relay import RawSocket, encoded, frame  # noqa: E402,F401 (encoded, frame: for the scripts)


# A bridge's address line, printed once it listens: with `--port 0`, the port the system chose.
LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)")


def named_port(proc):
    """The port on the address line of a bridge whose standard output is a text pipe; None if
    it ended first."""
    for line in proc.stdout:
        if named := LISTENING.fullmatch(line.strip()):
            return int(named[1])
    return None


class Bridge:
    """korvel-bridge with the fake preloaded; with `devices`, plugged through a held control
    channel before its first hidapi call. Its standard error goes to a file, or to the
    descriptor `stderr` when one is given."""

    def __init__(self, binary, fake_library, env=None, devices=(), stderr=None):
        self.dir = tempfile.TemporaryDirectory(prefix="korvel-bench-")
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        full_env = {**os.environ, **preload_env(fake_library), **(env or {})}
        self.fake = None
        if devices:
            self.fake = FakeHid(fake_library, hold=True)
            full_env.update(self.fake.env)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([binary, "--port", "0"], stdout=subprocess.PIPE, text=True,
                                         stderr=err if stderr is None else stderr, stdin=subprocess.DEVNULL,
                                         env=full_env)
        if self.fake:
            self.fake.accept()
            for d in devices:
                self.fake.plug(**d)
            self.fake.resume()
        self.port = named_port(self.proc)
        if self.port is None:
            raise RuntimeError(f"the bridge did not start:\n{self.stderr()}")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text, count=1, timeout=30.0):
        deadline = time.monotonic() + timeout
        while self.stderr().count(text) < count:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{text!r} not logged:\n{self.stderr()}")
            time.sleep(0.01)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        if self.fake:
            self.fake.close()
        self.dir.cleanup()


def timed_get(port, target, timeout):
    """Seconds for one GET on a fresh connection (its status must be 200)."""
    began = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            raise RuntimeError(f"GET {target}: {reply.status}")
    finally:
        conn.close()
    return time.perf_counter() - began


class RawPage(RawSocket):
    """The tests' bare WebSocket page, which also reads the bridge's binary messages."""

    def recv(self):
        """The next binary message, its fragments joined."""
        message = b""
        while True:
            while len(self.body) < 2:
                self._fill()
            final, opcode, size = self.body[0] & 0x80, self.body[0] & 0x0F, self.body[1] & 0x7F
            start = 2
            if size == 126:
                while len(self.body) < 4:
                    self._fill()
                size, start = struct.unpack(">H", self.body[2:4])[0], 4
            while len(self.body) < start + size:
                self._fill()
            payload, self.body = self.body[start:start + size], self.body[start + size:]
            if opcode == 0x8:
                raise ConnectionError("closed by the bridge")
            if opcode in (0x0, 0x2):  # a continuation or a binary frame
                message += payload
                if final:
                    return message

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.body += chunk


def arguments(description):
    """The command line every script takes: the bridge and the fake hidapi to preload."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("binary")
    ap.add_argument("fake_library")
    return ap


def summary(name, seconds):
    """One line: count, median, p99 and max in milliseconds."""
    if not seconds:
        return f"{name}: no samples"
    ordered = sorted(seconds)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return (f"{name}: {len(ordered)} samples, median {statistics.median(ordered) * 1000:.2f} ms, "
            f"p99 {p99 * 1000:.2f} ms, max {ordered[-1] * 1000:.2f} ms")
