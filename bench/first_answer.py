#!/usr/bin/python3
"""A page's first request to a bridge started for it, as systemd's socket starts it (figures,
not assertions): the listening socket is made and the page connects and sends its request
before the bridge runs; the bridge is then started with the socket handed over (descriptor 3,
LISTEN_FDS, LISTEN_PID), and the time from the connect to the whole answer is the first
answer's. Beside it, the same request on a new connection to a bridge that already runs.

Usage: bench/first_answer.py BRIDGE_BINARY FAKE_HIDAPI_LIBRARY [--runs N] [--real-hidapi]

Without --real-hidapi the fake hidapi is preloaded with one virtual wallet, as an installed
bridge sees one; with it, the machine's own hidapi and devices.
"""
import os
import socket
import subprocess
import time

from bridge_client import arguments, summary

REQUEST = (b"GET /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:8000\r\n"
           b"Connection: close\r\n\r\n")
# As systemd hands it over: the socket as descriptor 3, the variables naming the bridge's own
# process (the shell's, which exec keeps).
HAND_OVER = 'exec 3<&0 0</dev/null; LISTEN_PID=$$ LISTEN_FDS=1 exec "$0"'


def answered(conn):
    data = b""
    while chunk := conn.recv(65536):
        data += chunk
    if not data.startswith(b"HTTP/1.1 200 "):
        raise RuntimeError(f"answered {data[:80]!r}")


def first_and_next(binary, env):
    """(seconds to the first answer, seconds to the next one on a new connection)."""
    with socket.create_server(("127.0.0.1", 0), backlog=16) as listener:
        port = listener.getsockname()[1]
        began = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as page:
            page.sendall(REQUEST)
            bridge = subprocess.Popen(["/bin/sh", "-c", HAND_OVER, binary], stdin=listener.fileno(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            try:
                answered(page)
                first = time.perf_counter() - began
                began = time.perf_counter()
                with socket.create_connection(("127.0.0.1", port)) as again:
                    again.sendall(REQUEST)
                    answered(again)
                return first, time.perf_counter() - began
            finally:
                bridge.terminate()
                bridge.wait(10)


def main():
    ap = arguments(__doc__)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--real-hidapi", action="store_true")
    args = ap.parse_args()
    env = {k: v for k, v in os.environ.items() if k != "KORVEL_LOG"}
    if not args.real_hidapi:
        env.update(LD_PRELOAD=os.path.abspath(args.fake_library), KORVEL_FAKE_HIDAPI_DEVICES="virtual/korvel02-1=u2f")
    runs = [first_and_next(args.binary, env) for _ in range(args.runs)]
    print(summary("first answer, the bridge started for it", [first for first, _ in runs]))
    print(summary("next answer, the bridge running", [after for _, after in runs]))


if __name__ == "__main__":
    main()
