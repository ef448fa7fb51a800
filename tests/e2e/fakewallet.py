"""Plays the HID devices of a process that has the fake hidapi preloaded.

The test owns a Unix socket server; the preloaded library connects to it on the
process's first hidapi call and says hello. Every command is one JSON line, answered by
one JSON line.

    fake = FakeHid()                       # library from $KORVEL_FAKE_HIDAPI_LIB
    proc = subprocess.Popen(cmd, env=fake.environ())
    fake.accept()
    fake.plug("virtual/wallet:1", responder="u2f")
    ...
    fake.close()

With FakeHid(hold=True) the first hidapi call waits until the test calls resume(), so
devices plugged between accept() and resume() are there when the process first looks.
"""
import json
import os
import socket
import tempfile
import time


class FakeHidError(RuntimeError):
    """The library refused a command (unknown path, bad argument)."""


def preload_env(library=None):
    """The variables that preload the fake into a process (without a control channel,
    e.g. with KORVEL_FAKE_HIDAPI_DEVICES="virtual/wallet-1=u2f;virtual/echo:1=echo")."""
    library = os.path.abspath(library or os.environ["KORVEL_FAKE_HIDAPI_LIB"])
    env = {"LD_PRELOAD": library}
    with open(library, "rb") as f:
        if b"libasan.so" in f.read():
            # The preloaded library comes before the sanitizer runtime in load order.
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")
    return env


def _path_args(path):
    if isinstance(path, bytes):
        return {"path_hex": path.hex()}
    return {"path": path}


class FakeHid:
    def __init__(self, library=None, hold=False):
        self.hold = hold
        self.library = os.path.abspath(library or os.environ["KORVEL_FAKE_HIDAPI_LIB"])
        self._dir = tempfile.TemporaryDirectory(prefix="fakehid-")
        self.socket_path = os.path.join(self._dir.name, "control.sock")
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.socket_path)
        self._server.listen(1)
        self._conn = None
        self._reader = None
        self.pid = None

    # --- the process side -------------------------------------------------------------

    @property
    def env(self):
        """The variables to add to the played process's environment."""
        env = {**preload_env(self.library), "KORVEL_FAKE_HIDAPI_CONTROL": self.socket_path}
        if self.hold:
            env["KORVEL_FAKE_HIDAPI_HOLD"] = "1"
        return env

    def environ(self, base=None):
        """A full environment for the played process: `base` (default os.environ) plus env."""
        full = dict(os.environ if base is None else base)
        full.update(self.env)
        return full

    def accept(self, timeout=10.0):
        """Waits for the preloaded process to connect and say hello (its pid: self.pid)."""
        self._server.settimeout(timeout)
        try:
            conn, _ = self._server.accept()
        except socket.timeout:
            raise TimeoutError(f"no process connected to {self.socket_path} within {timeout} s") from None
        if self._conn:
            self._conn.close()
        self._conn = conn
        self._conn.settimeout(timeout)
        self._reader = conn.makefile("rb")
        hello = self._read_reply()
        self.pid = hello["pid"]
        return self

    def resume(self):
        """With hold: lets the process's first hidapi call go on."""
        self.command("resume")

    def close(self):
        if self._conn:
            self._reader.close()
            self._conn.close()
            self._conn = None
        self._server.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- commands ---------------------------------------------------------------------

    def command(self, cmd, timeout=10.0, **args):
        """Sends one command and returns its "value" (None if it has none)."""
        if not self._conn:
            raise RuntimeError("no process connected yet: call accept() first")
        self._conn.settimeout(timeout)
        self._conn.sendall((json.dumps({"cmd": cmd, **args}) + "\n").encode())
        reply = self._read_reply()
        if not reply.get("ok"):
            raise FakeHidError(f"{cmd}: {reply.get('error')}")
        return reply.get("value")

    def exit_report(self, timeout=10.0):
        """What the process said as it exited: {"open_handles": handles it left open,
        "bad_closes": closes that found no open handle}; fails if it ended without a word
        (killed by a signal, or crashed)."""
        self._conn.settimeout(timeout)
        line = self._reader.readline()
        assert line, "the played process ended without its exit report"
        return json.loads(line)["exit"]

    def _read_reply(self):
        line = self._reader.readline()
        if not line:
            raise ConnectionError("the played process closed the control channel")
        return json.loads(line)

    def reset(self):
        self.command("reset")

    def plug(self, path, vendor_id=0x03EB, product_id=0x2403, interface_number=0, product="Korvel02",
             responder=None, serial_number=None, release_number=0x0100):
        """Plugs a device. `path` is str (UTF-8) or bytes (raw). `product` is str, None
        (no product string) or a list of ints (wchar_t values, valid Unicode or not).
        `serial_number` is str, or None for none. `responder` is None, "echo", "u2f" or "none"."""
        args = {**_path_args(path), "vendor_id": vendor_id, "product_id": product_id,
                "interface_number": interface_number, "serial_number": serial_number,
                "release_number": release_number}
        if isinstance(product, list):
            args["product_codepoints"] = product
        else:
            args["product"] = product
        if responder:
            args["responder"] = responder
        self.command("plug", **args)

    def unplug(self, path):
        self.command("unplug", **_path_args(path))

    def fail_init(self, fail=True):
        self.command("fail_init", fail=fail)

    def fail_enumeration(self, fail=True):
        self.command("fail_enumeration", fail=fail)

    def fail_open(self, path, fail=True):
        self.command("fail_open", fail=fail, **_path_args(path))

    def skip_enumerations(self, path, count=1):
        """The next `count` enumerations leave the device out; it stays plugged and open."""
        self.command("skip_enumerations", count=count, **_path_args(path))

    def set_responder(self, path, responder):
        """responder: "echo", "u2f" or "none" (answer only what push_report queues)."""
        self.command("set_responder", responder=responder, **_path_args(path))

    def push_report(self, path, report):
        self.command("push_report", hex=bytes(report).hex(), **_path_args(path))

    def written(self, path):
        """Every report written to the device so far, as bytes (report id first)."""
        return [bytes.fromhex(h) for h in self.command("written", **_path_args(path))]

    def wait_for_writes(self, path, count, timeout=5.0):
        return self.command("wait_for_writes", timeout=timeout + 10, count=count,
                            timeout_ms=int(timeout * 1000), **_path_args(path))

    def wait_for_blocked_read(self, path, timeout=5.0):
        return self.command("wait_for_blocked_read", timeout=timeout + 10,
                            timeout_ms=int(timeout * 1000), **_path_args(path))

    def press(self, path):
        """Presses the device's button: returns whether an answer waited for the owner's presence."""
        return self.command("press", **_path_args(path))

    def fail_next_write(self, path):
        self.command("fail_next_write", **_path_args(path))

    def fail_reads(self, path, fail=True):
        self.command("fail_reads", fail=fail, **_path_args(path))

    def return_empty_read(self, path):
        self.command("return_empty_read", **_path_args(path))

    def open_count(self, path):
        return self.command("open_count", **_path_args(path))

    def failed_opens(self, path):
        return self.command("failed_opens", **_path_args(path))

    def open_handles(self, path):
        return self.command("open_handles", **_path_args(path))

    def read_count(self, path):
        return self.command("read_count", **_path_args(path))

    def reports_read(self, path):
        """hid_read calls that returned a report (read_count also counts empty reads)."""
        return self.command("reports_read", **_path_args(path))

    def open_handles_total(self):
        return self.command("open_handles_total")

    def enumeration_count(self):
        return self.command("enumeration_count")

    def hid_call_count(self):
        return self.command("hid_call_count")

    def double_open_violations(self):
        return self.command("double_open_violations")

    def wait_until(self, predicate, timeout=5.0, interval=0.02):
        """Polls predicate() until it is true; returns whether it became true in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(interval)
        return predicate()
