#!/usr/bin/python3
"""The bridge with its standard error on a pipe that nobody reads, and on a slow pipe (a
reader taking 20 KB/s), at the default level and at debug, then on a file at debug (figures,
not assertions).

Usage: bench/log_pipe.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--seconds S] [--exchanges N]

For each level and pipe, on a fresh bridge with one wallet: `GET /api/info` for S seconds
with wrk (8 kept-alive connections, each request given 2 s), then N WebSocket exchanges of
0 to 199 bytes, one after another, stopping at the first that is not answered within 2 s;
then the warnings of dropped records that the log got, once it is read at full speed. Then,
on a fresh bridge at debug on the slow pipe, three exchanges of 7,019 bytes. Last, at debug
with standard error on a file, `GET /api/info` for 6 s, and what the file got: its size and
the warnings.
"""
import collections
import http.client
import os
import re
import subprocess
import threading
import time

from bridge_client import Bridge, RawPage, arguments, encoded, frame, summary, timed_get

WALLET = "bench/wallet"
LEVELS = {"default level": {}, "debug": {"KORVEL_LOG": "debug"}}
SLOW_BYTES_PER_SECOND = 20_000
PATIENCE = 2.0  # seconds a request or an exchange is given before it counts as unanswered
FILE_SECONDS = 6
WARNING = re.compile(r"^\[(\S+) WARN  logging\] (\d+) log records dropped: (.*)$", re.M)


class StderrPipe:
    """The bridge's standard error: a pipe read by nobody (until `drain`), or at a fixed rate;
    what was read is kept."""

    def __init__(self, rate=None):
        self.read_end, self.write_end = os.pipe()
        self.rate = rate
        self.data = bytearray()
        self.thread = threading.Thread(target=self._read, daemon=True) if rate else None

    def given(self):
        os.close(self.write_end)
        if self.thread:
            self.thread.start()

    def _read(self):
        began, taken = time.monotonic(), 0
        while chunk := os.read(self.read_end, 65536 if self.rate == float("inf") else 2048):
            self.data += chunk
            taken += len(chunk)
            time.sleep(max(0.0, began + taken / self.rate - time.monotonic()))

    def catch_up(self, quiet=1.5, longest=60):
        """While the bridge runs: reads at full speed until nothing has come for `quiet`
        seconds, so that the warnings of what was dropped are written and read."""
        self.rate = float("inf")
        if not self.thread:
            self.thread = threading.Thread(target=self._read, daemon=True)
            self.thread.start()
        deadline = time.monotonic() + longest
        seen = -1
        while len(self.data) != seen and time.monotonic() < deadline:
            seen = len(self.data)
            time.sleep(quiet)

    def drain(self):
        """Once the bridge has gone: what is left."""
        self.thread.join(10)

    def text(self):
        return self.data.decode("utf-8", "replace")

    def close(self):
        if not self.thread or not self.thread.is_alive():
            os.close(self.read_end)


def warnings(text):
    """How many warnings of dropped records, and how many of each kind, in one line."""
    found = WARNING.findall(text)
    if not found:
        return "no warning of dropped records"
    kinds = collections.Counter(why for _, _, why in found)
    seconds = len({when for when, _, _ in found})
    dropped = sum(int(count) for _, count, _ in found)
    return (f"{len(found)} warnings in {seconds} distinct seconds, {dropped} records dropped in all: "
            + "; ".join(f"{n} \"{why}\"" for why, n in kinds.items()))


def started(binary, fake_library, env, pipe):
    bridge = Bridge(binary, fake_library, env=env, devices=[dict(path=WALLET, responder="echo")],
                    stderr=pipe.write_end)
    pipe.given()
    deadline = time.monotonic() + 10
    while encoded(WALLET) not in listing(bridge):
        if time.monotonic() > deadline:
            raise RuntimeError("the wallet was never listed")
        time.sleep(0.02)
    return bridge


def listing(bridge):
    conn = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=PATIENCE)
    try:
        conn.request("GET", "/api/v1/devices")
        return conn.getresponse().read().decode()
    finally:
        conn.close()


def info_rate(port, seconds):
    """wrk's requests per second, latency percentiles and timeouts on GET /api/info."""
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{seconds}s", f"--timeout={PATIENCE:g}s", "--latency",
                          f"http://127.0.0.1:{port}/api/info"], capture_output=True, text=True, check=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    answered = re.search(r"(\d+) requests in", out)
    p50 = re.search(r"\s50%\s+(\S+)", out)
    p99 = re.search(r"\s99%\s+(\S+)", out)
    latency_max = re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out)
    timeouts = re.search(r"timeout (\d+)", out)
    return (f"{float(rate.group(1)):,.0f} requests/s ({answered.group(1)} answered"
            f"{', ' + timeouts.group(1) + ' timed out' if timeouts else ''}), "
            f"p50 {p50.group(1) if p50 else '-'}, p99 {p99.group(1) if p99 else '-'}, "
            f"max {latency_max.group(1) if latency_max else '-'}")


def exchanges(bridge, count, size_of, patience=PATIENCE):
    """Seconds for each of `count` exchanges on one page, up to the first unanswered one."""
    taken = []
    try:
        page = RawPage(bridge, encoded(WALLET))
        page.sock.settimeout(patience)
        for i in range(count):
            payload = bytes([i % 256]) * size_of(i)
            began = time.perf_counter()
            page.send_binary(frame(payload))
            if page.recv() != frame(payload):
                raise RuntimeError("the wallet's answer was not the message")
            taken.append(time.perf_counter() - began)
        page.close()
    except OSError:
        pass  # unanswered: what came before is the figure
    return taken


def main():
    ap = arguments(__doc__)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--exchanges", type=int, default=1000)
    args = ap.parse_args()
    os.environ.pop("KORVEL_LOG", None)

    for level, env in LEVELS.items():
        for name, rate in (("unread pipe", None), ("slow pipe", SLOW_BYTES_PER_SECOND)):
            pipe = StderrPipe(rate)
            bridge = started(args.binary, args.fake_library, env, pipe)
            try:
                print(f"{level}, {name}: GET /api/info: {info_rate(bridge.port, args.seconds)}", flush=True)
                taken = exchanges(bridge, args.exchanges, lambda i: i % 200)
                print(f"{level}, {name}: " + summary(f"exchanges of 0-199 bytes ({len(taken)} of "
                                                     f"{args.exchanges} answered)", taken), flush=True)
                try:
                    timed_get(bridge.port, "/api/info", PATIENCE)
                    print(f"{level}, {name}: still answers afterwards", flush=True)
                except OSError:
                    print(f"{level}, {name}: no longer answers", flush=True)
                pipe.catch_up()
            finally:
                bridge.stop()
                pipe.drain()
                pipe.close()
            print(f"{level}, {name}: {warnings(pipe.text())}", flush=True)

    pipe = StderrPipe(SLOW_BYTES_PER_SECOND)
    bridge = started(args.binary, args.fake_library, LEVELS["debug"], pipe)
    try:
        taken = exchanges(bridge, 3, lambda i: 7019, patience=60)
        print("debug, slow pipe: " + summary("7,019-byte exchanges on a fresh bridge", taken), flush=True)
        pipe.catch_up()
    finally:
        bridge.stop()
        pipe.drain()
        pipe.close()

    bridge = Bridge(args.binary, args.fake_library, env=LEVELS["debug"], devices=[dict(path=WALLET, responder="echo")])
    try:
        print(f"debug, file: GET /api/info: {info_rate(bridge.port, FILE_SECONDS)}", flush=True)
        bridge.proc.kill()
        bridge.proc.wait()
        size = os.path.getsize(bridge.stderr_path)
        # The file may hold gigabytes: only its warnings are read.
        found = subprocess.run(["grep", "-a", "WARN  logging] ", bridge.stderr_path], capture_output=True,
                               text=True, errors="replace").stdout
        print(f"debug, file: {size / 1e9:.2f} GB in {FILE_SECONDS} s, {warnings(found)}", flush=True)
    finally:
        bridge.stop()


if __name__ == "__main__":
    main()
