"""The bridge started by a service manager for the first connection to the manager's own
listening socket, as systemd's socket activation does: the socket is handed over as
descriptor 3 with LISTEN_FDS and LISTEN_PID, and the bridge serves it, the connection that
woke it first, with the wallets attached; a socket it should not serve is refused with
status 1; without the variables meant for it the bridge binds its own port, as ever."""
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import BRIDGE_BIN, FAKE_HIDAPI_LIB, SANITIZER_REPORTS
from fakewallet import preload_env

TIMEOUT = 20
INFO_REQUEST = b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
DEVICES_REQUEST = b"GET /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
# The wallet the fake plays from the start, and how the device list names it.
WALLET = "virtual/korvel02-1"
LISTED = '{"devices":[{"path":"virtual%2Fkorvel02%2D1","product":"Korvel02"}]}'
# The shell hands the socket on as systemd does: as descriptor 3 (here from standard input),
# with LISTEN_PID naming the process, the bridge's, since exec keeps it.
HAND_OVER = 'exec 3<&0 {more}0</dev/null; LISTEN_PID={pid} LISTEN_FDS={count} exec "$0" "$@"'


def handed_over(tmp_path, sock, *args, count=1, pid="$$"):
    """Starts the bridge with `sock` handed over (`count` times: as descriptors 3 and up);
    returns the process and its standard output and error, files in `tmp_path`."""
    if not BRIDGE_BIN:
        pytest.skip("KORVEL_BRIDGE_BIN is not set (run through ctest)")
    more = "".join(f"{fd}<&0 " for fd in range(4, 3 + count))
    # Each scan takes a while, as on a machine with several HID devices: a first answer that did
    # not wait for the first scan would list no wallet.
    env = dict(os.environ, **preload_env(FAKE_HIDAPI_LIB), KORVEL_FAKE_HIDAPI_DEVICES=f"{WALLET}=u2f",
               KORVEL_FAKE_HIDAPI_ENUMERATION_DELAY_MS="20")
    env.pop("KORVEL_LOG", None)
    out = open(tmp_path / "stdout", "w+b")
    err = open(tmp_path / "stderr", "w+b")
    proc = subprocess.Popen(["/bin/sh", "-c", HAND_OVER.format(more=more, pid=pid, count=count), BRIDGE_BIN, *args],
                            stdin=sock.fileno(), stdout=out, stderr=err, env=env)
    return proc, out, err


def text(f):
    f.seek(0)
    return f.read().decode("utf-8", "replace")


def wait_for_line(proc, f, pattern):
    """The match of `pattern` in the file once the bridge has written it."""
    deadline = time.monotonic() + TIMEOUT
    while not (m := re.search(pattern, text(f), re.M)):
        assert proc.poll() is None, f"the bridge ended with {proc.returncode}: {text(f)}"
        assert time.monotonic() < deadline, f"{pattern!r} not written: {text(f)}"
        time.sleep(0.02)
    return m


def answer(conn):
    data = b""
    while chunk := conn.recv(65536):
        data += chunk
    return data.decode("utf-8", "replace")


def ended(proc, err):
    try:
        proc.terminate()
        proc.wait(TIMEOUT)
    finally:
        assert not any(marker in text(err) for marker in SANITIZER_REPORTS), text(err)


@pytest.fixture
def listener():
    """A listening socket on a port of the system's choosing, held by the test throughout."""
    with socket.create_server(("127.0.0.1", 0), backlog=16) as s:
        yield s


def test_serves_the_socket_handed_over_and_the_connection_that_woke_it(tmp_path, listener):
    port = listener.getsockname()[1]
    with socket.socket() as held:
        # A port of the test's own on --port: binding it would fail, so it must stay unused.
        held.bind(("127.0.0.1", 0))
        held.listen()
        began = time.monotonic()
        first = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        first.sendall(DEVICES_REQUEST)
        proc, out, err = handed_over(tmp_path, listener, "--port", str(held.getsockname()[1]))
        try:
            reply = answer(first)
            took = time.monotonic() - began
            first.close()
            # The wallet, attached before the bridge started, is in the first answer.
            assert reply.startswith("HTTP/1.1 200 ") and reply.endswith(LISTED), reply
            print(f"\nthe first connection, made before the bridge ran, answered {took * 1000:.0f} ms after connecting")
            assert wait_for_line(proc, out, r"^listening on http://(\S+)$")[1] == f"127.0.0.1:{port}"
            wait_for_line(proc, err, rf"INFO  korvel_bridge::web::server\] listening on http://127\.0\.0\.1:{port}$")
            wait_for_line(proc, err, rf"WARN  korvel_bridge\] --port {held.getsockname()[1]} not used: ")
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as page:
                page.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                assert f'fetch("http://127.0.0.1:{port}/api/info")' in answer(page)
        finally:
            ended(proc, err)
    assert text(out).startswith("Set KORVEL_LOG=<filter> to enable logging.")


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def every_address():
    # As ListenStream=8178 alone would listen, on every IPv4 address here.
    return socket.create_server(("0.0.0.0", 0))


@pytest.mark.parametrize("make,count,refusal", [
    (udp_socket, 1, r"the socket handed over \(3\) is not a TCP socket"),
    (every_address, 1, r"the socket handed over listens on 0\.0\.0\.0:\d+, which is not a loopback address"),
    (lambda: socket.create_server(("127.0.0.1", 0)), 2, r"systemd handed over 2 sockets; the bridge serves one"),
], ids=["udp", "every-address", "two-sockets"])
def test_refuses_a_socket_it_should_not_serve(tmp_path, make, count, refusal):
    with make() as s:
        proc, out, err = handed_over(tmp_path, s, count=count)
        try:
            status = proc.wait(TIMEOUT)
        finally:
            ended(proc, err)
    assert status == 1, text(err)
    assert re.fullmatch(rf"Error: {refusal}.*\n", text(err).splitlines(keepends=True)[-1]), text(err)
    assert "listening on" not in text(out)


def test_binds_its_own_port_when_the_variables_are_for_another_process(tmp_path, listener):
    proc, out, err = handed_over(tmp_path, listener, "--port", "0", pid="1")
    try:
        port = int(wait_for_line(proc, out, r"^listening on http://127\.0\.0\.1:(\d+)$")[1])
        assert port != listener.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as page:
            page.sendall(INFO_REQUEST)
            assert answer(page).startswith("HTTP/1.1 200 ")
    finally:
        ended(proc, err)
