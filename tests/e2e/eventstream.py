"""Reads a bridge's event stream, GET /api/v1/events, as a page's EventSource would.

    events = EventStream(bridge.port)               # HTTP/1.1; protocol="2" or "1.0"
    events.status, events.headers                    # the reply's head
    event = events.next()                            # {"id": 3, "event": "devices", "data": {...}}
    events.close()

curl reads the stream (it undoes the chunked framing and speaks HTTP/2 with prior knowledge);
a thread of its own parses the text/event-stream lines, so a test waits for each event with
a deadline. Comment lines (": keep-alive") come as {"comment": "keep-alive"}.
"""
import json
import queue
import subprocess
import threading
import time


class EventStream:
    PROTOCOLS = {"1.0": "--http1.0", "1.1": "--http1.1", "2": "--http2-prior-knowledge"}

    def __init__(self, port, protocol="1.1", headers=(), timeout=30.0):
        args = ["curl", "-sS", "-N", "-i", self.PROTOCOLS[protocol]]
        for name, value in headers:
            args += ["-H", f"{name}: {value}"]
        self.proc = subprocess.Popen([*args, f"http://127.0.0.1:{port}/api/v1/events"], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        self._items = queue.Queue()
        self._head = threading.Event()
        self.status, self.headers = None, {}
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        assert self._head.wait(timeout), "no reply head"

    def _read(self):
        lines = iter(self.proc.stdout.readline, b"")
        for line in lines:
            line = line.decode().rstrip("\r\n")
            if self.status is None:
                self.status = int(line.split(" ")[1])
            elif not line:
                break
            else:
                name, _, value = line.partition(":")
                self.headers[name.strip().lower()] = value.strip()
        self._head.set()
        fields = {}
        for line in lines:
            line = line.decode().rstrip("\n")
            if line.startswith(":"):
                self._items.put({"comment": line[1:].strip()})
            elif line:
                name, _, value = line.partition(":")
                fields[name] = value[1:] if value.startswith(" ") else value
            elif fields:
                self._items.put({"id": int(fields["id"]), "event": fields["event"], "data": json.loads(fields["data"])})
                fields = {}
        self._items.put(None)  # the stream ended

    def next(self, timeout=30.0):
        """The next event or comment; fails when none comes within `timeout` or the stream ends."""
        try:
            item = self._items.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"nothing came on the event stream within {timeout} s") from None
        assert item is not None, "the event stream ended"
        return item

    def next_event(self, timeout=30.0):
        """The next event, past any comment lines."""
        deadline = time.monotonic() + timeout
        while "comment" in (item := self.next(max(0.0, deadline - time.monotonic()))):
            pass
        return item

    def ended(self, timeout=30.0):
        """Whether the stream ends within `timeout`, every item before its end dropped."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self._items.get(timeout=max(0.0, deadline - time.monotonic())) is None:
                    return True
            except queue.Empty:
                break
        return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self._reader.join(5)
