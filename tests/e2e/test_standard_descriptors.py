"""The bridge started with standard input, output or error closed, as a careless service
manager or shell may start it: it serves, what it writes goes to /dev/null, and no client
ever receives a log record however much it logs."""
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import BRIDGE_BIN, FAKE_HIDAPI_LIB, SANITIZER_REPORTS, end_process
from fakewallet import preload_env

TIMEOUT = 30.0
# What a log record holds, wherever it would land.
RECORD = re.compile(rb"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ |korvel_bridge")


def listening_port(pid, timeout=TIMEOUT):
    """The port of the process's listening TCP socket, from /proc, once it listens: with its
    standard output closed the bridge cannot say which port it was given."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sockets = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[8:-1])
        with open("/proc/net/tcp") as table:
            for line in list(table)[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in sockets:  # LISTEN
                    return int(fields[1].split(":")[1], 16)
        time.sleep(0.02)
    raise AssertionError("the bridge did not listen")


def exchange(port, request, until=None):
    """What the bridge sends for `request` until it closes the connection, or until `until`
    has come."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request)
        data = b""
        while (chunk := s.recv(65536)) and not (until and until in data + chunk):
            data += chunk
    return data + chunk


@pytest.mark.parametrize("closed", [(0, 1, 2), (2,)], ids=["0-1-2", "2"])
def test_closed_standard_descriptors_are_opened_on_dev_null(closed, tmp_path):
    if not BRIDGE_BIN:
        pytest.skip("KORVEL_BRIDGE_BIN is not set (run through ctest)")
    env = {**os.environ, **preload_env(FAKE_HIDAPI_LIB), "KORVEL_LOG": "debug",
           "KORVEL_FAKE_HIDAPI_DEVICES": "virtual/wallet=echo"}
    # A sanitizer's report would go to the closed standard error: it goes to a file instead.
    report = tmp_path / "sanitizer"
    for name in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
        env[name] = f"log_path={report}:" + env.get(name, "")
    stdout = None if 1 in closed else subprocess.PIPE
    proc = subprocess.Popen([BRIDGE_BIN, "--port", "0"], env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL, preexec_fn=lambda: [os.close(fd) for fd in closed])
    try:
        port = listening_port(proc.pid)
        for fd in closed:
            assert os.readlink(f"/proc/{proc.pid}/fd/{fd}") == "/dev/null"
        if stdout:  # the lines on standard output are where they belong
            assert proc.stdout.readline().startswith(b"Set KORVEL_LOG=")
            assert proc.stdout.readline() == f"listening on http://127.0.0.1:{port}\n".encode()
        fields = f"Host: 127.0.0.1:{port}\r\nConnection: close\r\n".encode()
        requests = [(b"GET /api/info HTTP/1.1\r\n" + fields + b"\r\n", None),
                    (b"GET /api/v1/devices HTTP/1.1\r\n" + fields + b"\r\n", None),
                    (b"GET /api/v1/events HTTP/1.1\r\n" + fields + b"\r\n", b"event: devices"),
                    (b"GET /nowhere HTTP/1.1\r\n" + fields + b"Origin: https://evil.example\r\n\r\n", None),
                    (b"nonsense\r\n\r\n", None)]
        for _ in range(20):  # each records a few lines at debug
            for request, until in requests:
                answer = exchange(port, request, until)
                assert answer.startswith(b"HTTP/1.1 "), answer
                assert not RECORD.search(answer), answer
        assert exchange(port, requests[0][0]).endswith(b'{"version":"1.5.0"}')
        assert proc.poll() is None
    finally:
        end_process(proc)
        if proc.stdout:
            proc.stdout.close()
    reports = [p.read_text() for p in tmp_path.glob("sanitizer*")]
    assert not any(marker in text for text in reports for marker in SANITIZER_REPORTS), reports
