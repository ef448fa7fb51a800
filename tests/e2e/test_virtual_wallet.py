"""scripts/virtual-wallet.sh as a page developer uses it: it runs the bridge of this build with
virtual wallets, and each of its commands acts on that running bridge, seen through the event
stream and by the pages: plug, unplug, fail-reads, fail-opens, mend and press."""
import concurrent.futures
import os
import queue
import re
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import SANITIZER_REPORTS, end_process
from eventstream import EventStream
from fakewallet import preload_env
from test_relay import CID, TIMEOUT, Pages, RawSocket, encoded

SOURCE_DIR = os.environ.get("KORVEL_SOURCE_DIR")
BUILD_DIR = os.environ.get("KORVEL_BUILD_DIR")
LISTENING = re.compile(r"^listening on http://127\.0\.0\.1:(\d+)$")
# Each wallet's report writes, once all of a message's packets are written.
WROTE = "DEBUG hid_transport] Wrote total "
CONNECTED = "] Client connected: "
ANSWERED = "it answered the request that waited for its owner"


# A U2F REGISTER in a U2F HID MSG, in single-frame form.
_apdu = struct.pack(">BBBBBH", 0, 0x01, 0x03, 0, 0, 64) + bytes(64) + b"\0\0"
REGISTER = struct.pack(">IBH", CID, 0x83, len(_apdu)) + _apdu


def wallet(n):
    return encoded(f"virtual/korvel02-{n}")


class VirtualBridge:
    """scripts/virtual-wallet.sh on a port of the system's choosing, with this build and a
    runtime directory of its own, where its control socket lives."""

    def __init__(self, *args):
        if not (SOURCE_DIR and BUILD_DIR and os.environ.get("KORVEL_FAKE_HIDAPI_LIB")):
            pytest.skip("KORVEL_SOURCE_DIR, KORVEL_BUILD_DIR or KORVEL_FAKE_HIDAPI_LIB is not set (run through ctest)")
        self.runtime = tempfile.TemporaryDirectory(prefix="korvel-vw-")
        self.env = {**os.environ, "XDG_RUNTIME_DIR": self.runtime.name, "KORVEL_VIRTUAL_WALLET_BUILD": BUILD_DIR,
                    "KORVEL_LOG": "info,hid_transport=debug"}
        # The script preloads the fake itself; a sanitizer build of it needs its options.
        self.env.update({k: v for k, v in preload_env().items() if k != "LD_PRELOAD"})
        self.stderr_path = os.path.join(self.runtime.name, "stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts/virtual-wallet.sh"), "--port", "0", *args],
                                         stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, env=self.env)
        lines = queue.Queue()
        self.reader = threading.Thread(target=lambda: [lines.put(line) for line in self.proc.stdout], daemon=True)
        self.reader.start()
        self.port = None
        while self.port is None:
            try:
                line = lines.get(timeout=TIMEOUT).decode().rstrip("\n")
            except queue.Empty:
                raise AssertionError(f"the bridge named no port; stderr:\n{self.stderr()}") from None
            if m := LISTENING.match(line):
                self.port = int(m[1])

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_count(self, text, count):
        """Waits until standard error holds `text` at least `count` times."""
        deadline = time.monotonic() + TIMEOUT
        while self.stderr().count(text) < count:
            assert time.monotonic() < deadline, f"{text!r} not seen {count} times; stderr:\n{self.stderr()}"
            time.sleep(0.02)

    def run(self, *command):
        """One command of the script on this bridge: its standard output."""
        done = subprocess.run([os.path.join(SOURCE_DIR, "scripts/virtual-wallet.sh"), "--port", "0", *command],
                              capture_output=True, text=True, timeout=TIMEOUT, env=self.env, stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    def stop(self):
        end_process(self.proc)
        self.proc.stdout.close()
        found = [marker for marker in SANITIZER_REPORTS if marker in self.stderr()]
        self.runtime.cleanup()
        assert not found, f"sanitizer report in the bridge's stderr ({found})"


@pytest.fixture
def virtual_bridge(request):
    """Factory: virtual_bridge(*options) -> VirtualBridge, stopped at the end of the test; when
    the test failed, each bridge's standard error is shown with it."""
    started = []

    def start(*args):
        started.append(VirtualBridge(*args))
        return started[-1]

    yield start
    failed = getattr(request.node, "report_call", None) is not None and request.node.report_call.failed
    for bridge in started:
        if failed:
            print(f"--- standard error of the virtual bridge on port {bridge.port}:\n{bridge.stderr()}")
        bridge.stop()


@pytest.fixture
def pages():
    p = Pages()
    yield p
    p.close()


def wallets(events):
    """The wallets of the next event, each as (path, serial number, held)."""
    return [(d["path"], d["serial_number"], d["held"]) for d in next_devices(events)]


def next_devices(events):
    return events.next_event(TIMEOUT)["data"]["devices"]


def first_wallet_once(events, holds):
    """The first wallet of the first event in which `holds(it)`: a change may come in steps."""
    while not holds(first := next_devices(events)[0]):
        pass
    return first


def test_each_command_acts_on_the_running_virtual_bridge(virtual_bridge, pages):
    bridge = virtual_bridge("--wallets", "1", "--press-after", "never")
    events = EventStream(bridge.port)
    try:
        assert wallets(events) == [(wallet(1), "KV0001", False)]
        assert bridge.run("plug", "2") == "plugged virtual/korvel02-2 in\n"
        assert wallets(events) == [(wallet(1), "KV0001", False), (wallet(2), "KV0002", False)]
        assert bridge.run("unplug", "2") == "unplugged virtual/korvel02-2\n"
        assert wallets(events) == [(wallet(1), "KV0001", False)]

        page = pages.open(bridge, wallet(1))
        assert wallets(events) == [(wallet(1), "KV0001", True)]
        bridge.run("fail-reads", "1")
        page.send(struct.pack(">IBH", CID, 0x81, 4) + b"ping")  # the wallet is read for an answer
        assert page.closed_by_bridge_saying() == (1000, "wallet failed")
        assert wallets(events) == [(wallet(1), "KV0001", False)]
        bridge.run("fail-opens", "1")
        refused = RawSocket(bridge, wallet(1))
        refused.close()
        assert refused.status == 423
        failed = first_wallet_once(events, lambda w: w["open_error"] is not None)
        assert failed["open_error"].endswith("Permission denied") and not failed["held"]
        bridge.run("mend", "1")
        page = pages.open(bridge, wallet(1))
        held = first_wallet_once(events, lambda w: w["held"])
        assert held["open_error"] is None

        # A REGISTER waits for the owner's press, and a newer page's handshake for that exchange;
        # the press ends it, and the newer page takes the wallet over.
        wrote, connected = bridge.stderr().count(WROTE), bridge.stderr().count(CONNECTED)
        page.send(REGISTER)
        bridge.wait_for_count(WROTE, wrote + 1)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            newer = pool.submit(RawSocket, bridge, wallet(1))
            bridge.wait_for_count(CONNECTED, connected + 1)
            assert bridge.run("press", "1") == f"pressed virtual/korvel02-1: {ANSWERED}\n"
            answer = page.recv()
            assert answer[:5] == struct.pack(">IB", CID, 0x83) and answer[-2:] == b"\x90\x00"
            assert page.closed_by_bridge_saying() == (1000, "taken over by another page")
            taker = newer.result(TIMEOUT)
        assert taker.status == 101
        taken = first_wallet_once(events, lambda w: w["session"] != held["session"])
        taker.close()
        assert taken["held"] and taken["session"] is not None
        assert bridge.run("press", "1") == "pressed virtual/korvel02-1: no request waited for its owner\n"
    finally:
        events.close()


def test_a_command_without_a_bridge_to_act_on_says_so(virtual_bridge):
    bridge = virtual_bridge()
    done = subprocess.run([os.path.join(SOURCE_DIR, "scripts/virtual-wallet.sh"), "--port", "1", "press", "1"],
                          capture_output=True, text=True, timeout=TIMEOUT, env=bridge.env, stdin=subprocess.DEVNULL)
    assert done.returncode == 2 and "no virtual bridge answers at " in done.stderr
    done = subprocess.run([os.path.join(SOURCE_DIR, "scripts/virtual-wallet.sh"), "--port", "0", "press", "9"],
                          capture_output=True, text=True, timeout=TIMEOUT, env=bridge.env, stdin=subprocess.DEVNULL)
    assert done.returncode == 1 and "no device was plugged at virtual/korvel02-9" in done.stderr


def test_press_after_answers_a_request_that_waits_for_the_owner_by_itself(virtual_bridge, pages):
    bridge = virtual_bridge("--press-after", "0")
    bridge.wait_for_count("Found Korvel02 at virtual/korvel02-1!", 1)  # a page asks once it is listed
    page = pages.open(bridge, wallet(1))
    page.send(REGISTER)
    assert page.recv()[-2:] == b"\x90\x00"
