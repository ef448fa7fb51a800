"""A page that reads GET /api/v1/events slowly: a raw HTTP/1.1 request whose reply a thread of
its own reads at a fixed rate, counting the bytes, so that a test can tell how much stood
between the bridge's newest state and the reader when that state came to be.

    reader = SlowReader(port, rate=20 * 1024)
    at = reader.received()                   # bytes read so far
    ...                                      # a change that shows `marker` in the next event
    end, seconds = reader.wait_for(marker)   # bytes read up to the end of that event, and when
"""
import socket
import threading
import time


class SlowReader:
    """`receive_buffer`: the socket's receive buffer (the system's default when None). A small
    one plays a slow link, which holds little in flight; a large one is a reader that keeps
    that much of the stream to itself, ahead of its reading."""

    def __init__(self, port, rate, receive_buffer=None, timeout=30.0):
        self.rate = rate
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.data = bytearray()
        self.ended = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        started = time.monotonic()
        while True:
            try:
                chunk = self.sock.recv(1024)
            except OSError:
                chunk = b""
            with self._changed:
                if not chunk:
                    self.ended = True
                    self._changed.notify_all()
                    return
                self.data += chunk
                self._changed.notify_all()
            # Paced as a slow page reads: never ahead of `rate` on average.
            time.sleep(max(0.0, started + len(self.data) / self.rate - time.monotonic()))

    def received(self):
        with self._changed:
            return len(self.data)

    def wait_for(self, marker, timeout=60.0):
        """Bytes read up to the end of the first event that holds `marker`, and the time it
        was read; fails if the stream ends or nothing comes within `timeout`."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                at = self.data.find(marker)
                end = self.data.find(b"\n\n", at) if at >= 0 else -1
                if end >= 0:
                    return end + 2, time.monotonic()
                assert not self.ended, "the bridge closed the event stream"
                left = deadline - time.monotonic()
                assert left > 0, f"no event with {marker!r} within {timeout} s"
                self._changed.wait(left)

    def close(self):
        self.sock.close()
        self._reader.join(5)
