"""Start-up, command line, the plain routes and the server's robustness, on the real binary."""
import re
import socket
import subprocess
import time

import pytest
import requests

from conftest import BRIDGE_BIN, descriptors, held_port

HINT = "Set KORVEL_LOG=<filter> to enable logging. Example KORVEL_LOG=debug"
RECORD = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+\] .*$")


def run_cli(*args, timeout=10):
    if not BRIDGE_BIN:
        pytest.skip("KORVEL_BRIDGE_BIN is not set (run through ctest)")
    return subprocess.run([BRIDGE_BIN, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def test_prints_hint_then_address_with_the_default_port(start_bridge):
    # A port given or defaulted is named before it is bound: the line is the same whether the
    # bridge gets the port or another program holds it (then it exits with status 2).
    b = start_bridge(args=[], port=8178, wait=False)
    address = "listening on http://127.0.0.1:8178\n"
    b.wait_for_output(address)
    assert b.stdout() == f"{HINT}\n{address}"
    if b.proc.poll() is not None:
        assert b.wait() == 2 and "error binding to 127.0.0.1:8178: " in b.stderr(), b.stderr()


@pytest.mark.parametrize("text,shown", [("+{p}", "{p}")])
def test_port_with_plus_is_accepted(start_bridge, text, shown):
    with held_port() as port:
        b = start_bridge(args=["--port", text.format(p=port)], port=port)
    assert b.stdout().endswith(f"listening on http://127.0.0.1:{shown.format(p=port)}\n")


def test_port_zero_names_the_port_the_system_chose(start_bridge):
    b = start_bridge(args=["--port", "0"], wait=False)
    b.wait_for_log("listening on http://127.0.0.1:")
    hint, address = b.stdout().splitlines()
    port = int(re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)", address)[1])
    assert hint == HINT and port != 0
    assert f"listening on http://127.0.0.1:{port}\n" in b.stderr()
    r = requests.get(f"http://127.0.0.1:{port}/")
    assert r.content == STATUS_PAGE.format(port=port).encode()
    assert b.proc.poll() is None


@pytest.mark.parametrize("value,kind", [("65536", "too large"), ("", "empty"), ("81a", "invalid digit"),
                                        ("-1", "invalid digit"), (" 80", "invalid digit")])
def test_bad_ports_fail_after_the_hint_without_the_address(value, kind):
    r = run_cli("--port", value)
    assert r.returncode == 1
    assert r.stdout == HINT + "\n"
    assert r.stderr.startswith("Error: ") and kind in r.stderr


def test_version_help_and_unknown_option():
    v = run_cli("--version")
    assert (v.returncode, v.stdout) == (0, f"{HINT}\nKorvelBridge 1.5.0\n")
    assert run_cli("-V").stdout.endswith("KorvelBridge 1.5.0\n")
    h = run_cli("--help")
    assert h.returncode == 0 and h.stdout.startswith(HINT + "\n")
    assert "--port" in h.stdout and "8178" in h.stdout and "--version" in h.stdout
    u = run_cli("--frobnicate")
    assert u.returncode == 1 and u.stdout == HINT + "\n"
    assert "--frobnicate" in u.stderr and "Usage" in u.stderr


def test_busy_port_reports_the_address_in_use_and_leaves_the_first_running(start_bridge):
    first = start_bridge()
    r = run_cli("--port", str(first.port))
    assert r.returncode != 0
    assert r.stdout == f"{HINT}\nlistening on http://127.0.0.1:{first.port}\n"
    assert f"error binding to 127.0.0.1:{first.port}: " in r.stderr
    assert "Address already in use" in r.stderr
    assert requests.get(first.url + "/api/info").status_code == 200


STATUS_PAGE = """<!doctype html>
<html lang="en">
  <head></head>
  <body>
    <pre>
KorvelBridge v1.5.0
    GET /api/info
    GET /api/v1/devices
 GET/WS /api/v1/socket/:socket
    </pre>
    <hr />
    <pre id="api"></pre>
    <script>
<!--
fetch("http://127.0.0.1:{port}/api/info")
  .then((response) => response.json())
  .then((json) => {{document.getElementById("api").innerHTML = "api version = " + json.version}})
-->
    </script>
  </body>
</html>
"""


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "OPTIONS", "DELETE"])
def test_status_page_for_any_method(start_bridge, method):
    b = start_bridge()
    r = requests.request(method, b.url + "/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.content == STATUS_PAGE.format(port=b.port).encode()
    assert "Access-Control-Allow-Origin" not in r.headers


def test_info_and_empty_device_list(start_bridge):
    b = start_bridge(preload_fake=True)
    r = requests.get(b.url + "/api/info")
    assert (r.status_code, r.content, r.headers["Content-Type"]) == (200, b'{"version":"1.5.0"}', "application/json")
    assert "Access-Control-Allow-Origin" not in r.headers and "Vary" not in r.headers
    d = requests.get(b.url + "/api/v1/devices")
    assert (d.status_code, d.content, d.headers["Content-Type"]) == (200, b'{"devices":[]}', "application/json")


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/nothing", 404, b""),
    ("GET", "/api/v1/socket/", 404, b""),
    ("GET", "/api/v1/socket/a/b", 404, b""),
    ("GET", "/api/info/x", 404, b""),
    ("POST", "/api/info", 405, b"HTTP method not allowed"),
    ("HEAD", "/api/info", 405, b""),
    ("OPTIONS", "/api/v1/devices", 405, b"HTTP method not allowed"),
    ("PUT", "/nothing", 405, b"HTTP method not allowed"),
])
def test_route_tree_refusals(start_bridge, method, path, status, body):
    b = start_bridge(preload_fake=True)
    r = requests.request(method, b.url + path)
    assert r.status_code == status
    assert r.content == body
    if status == 405:
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"


def test_real_hidapi_without_devices_starts_serves_and_keeps_running(start_bridge):
    b = start_bridge()
    b.wait_for_log("Notified!")  # the start-up wake-up begins a polling run
    assert requests.get(b.url + "/api/v1/devices").content == b'{"devices":[]}'
    # The list's wake-up waits for that run to end on the empty bus, then begins the next.
    b.wait_for_count("Notified!", 2, timeout=20)
    assert b.proc.poll() is None
    assert requests.get(b.url + "/api/v1/devices").content == b'{"devices":[]}'


def raw(port, data, read=True):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        if not read:
            return b""
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def test_malformed_request_gets_400_and_the_server_goes_on(start_bridge):
    b = start_bridge()
    reply = raw(b.port, b"GARBAGE\x01 / HTTP/1.1\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 400 ")
    reply = raw(b.port, b"GET / HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert requests.get(b.url + "/api/info").status_code == 200


def test_clients_that_leave_mid_request_or_mid_reply_do_not_end_the_process(start_bridge):
    b = start_bridge()
    before = descriptors(b.proc.pid)
    for _ in range(20):
        raw(b.port, b"GET /api/info HTTP/1.1\r\nHost: loc", read=False)
        with socket.create_connection(("127.0.0.1", b.port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" * 50)
    # Each connection is let go once the bridge has seen its client leave.
    deadline = time.monotonic() + 10
    while descriptors(b.proc.pid) > before:
        assert time.monotonic() < deadline and b.proc.poll() is None
        time.sleep(0.02)
    assert b.proc.poll() is None
    assert requests.get(b.url + "/api/info").status_code == 200


def test_keep_alive_serves_many_requests_on_one_connection(start_bridge):
    b = start_bridge()
    with requests.Session() as s:
        for _ in range(50):
            assert s.get(b.url + "/api/info").content == b'{"version":"1.5.0"}'


def test_log_records_format_and_filter(start_bridge):
    quiet = start_bridge(preload_fake=True)
    requests.get(quiet.url + "/api/v1/devices")
    quiet.wait_for_log("Notified!")
    lines = [l for l in quiet.stderr().splitlines() if l]
    assert lines and all(RECORD.match(l) for l in lines), lines
    assert "DEBUG" not in quiet.stderr()

    loud = start_bridge(preload_fake=True, env={"KORVEL_LOG": "debug"})
    requests.get(loud.url + "/api/v1/devices")
    loud.wait_for_log("DEBUG")

    usb_only = start_bridge(preload_fake=True, env={"KORVEL_LOG": "korvel_bridge::usb=debug"})
    requests.get(usb_only.url + "/api/v1/devices")
    usb_only.wait_for_log("Notified!")  # the request's own records came before its reply
    targets = {l.split()[2].rstrip("]") for l in usb_only.stderr().splitlines() if RECORD.match(l)}
    assert targets == {"korvel_bridge::usb"}

    bad = start_bridge(preload_fake=True, env={"KORVEL_LOG": "korvel_bridge=loud,info"})
    assert bad.stderr().count("invalid logging spec") == 1
