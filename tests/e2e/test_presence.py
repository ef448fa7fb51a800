"""The registry through the real binary with the fake hidapi preloaded: which wallets are
listed, how, and when the presence detector polls. The tests follow the detector through its
debug records (one per scan, one when a polling run ends) instead of timing it."""
import os
import re
import time

import pytest
import requests

from conftest import PERSONALITIES
from test_relay import Pages, encoded, frame

WALLET = dict(path="Dev/1:x")
TIMEOUT = 30.0  # a deadline for events; generous, as the same tests run under sanitizers
USB_DEBUG = {"KORVEL_LOG": "info,korvel_bridge::usb=debug"}
RECORD = re.compile(r"^\[\S+ (ERROR|WARN |INFO |DEBUG|TRACE) ([a-z_:]+)\] (.*)$")
SCAN = "scan: "
IDLE = "no wallet for more than 5000 ms: polling stops until notified"
# At most one refresh per 200 ms, and a run ends at the first one more than 5 s after the
# first empty result: never more than 27 refreshes in a run on an empty bus.
MOST_REFRESHES_PER_IDLE_RUN = 27


def listed(bridge):
    r = requests.get(bridge.url + "/api/v1/devices", timeout=TIMEOUT)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    return {d["path"]: d["product"] for d in r.json()["devices"]}


def usb_records(bridge):
    """The messages of the usb target, in order."""
    found = []
    for line in bridge.stderr().splitlines():
        m = RECORD.match(line)
        if m and m.group(2) == "korvel_bridge::usb":
            found.append(m.group(3))
    return found


def scans(records):
    return [r for r in records if r.startswith(SCAN)]


def wait_for_records(bridge, predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        records = usb_records(bridge)
        if predicate(records):
            return records
        time.sleep(0.02)
    raise AssertionError(f"{what} not seen; stderr was:\n{bridge.stderr()}")


def wait_for_count(bridge, message, count):
    return wait_for_records(bridge, lambda records: records.count(message) >= count, f"{count} x {message!r}")


def runs(records):
    """The polling runs: for each "Notified!", the scans up to the run's end (None if it goes on)."""
    found = []
    for r in records:
        if r == "Notified!":
            found.append({"scans": [], "ended": False})
        elif found and not found[-1]["ended"]:
            if r.startswith(SCAN):
                found[-1]["scans"].append(r)
            elif r == IDLE:
                found[-1]["ended"] = True
    return found


@pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)
def test_lists_wallets_by_filter_and_encoding(played_bridge):
    bridge, fake = played_bridge(devices=[
        dict(path="Dev/1:x", product="Korvel02 é"),
        dict(path="iface-1", interface_number=-1),
        dict(path="iface1", interface_number=1),
        dict(path="other", vendor_id=0x1234),
        dict(path="noproduct", product=None),
        dict(path=b"bad\xff"),
    ], env=USB_DEBUG)
    bridge.wait_for_log("Found Korvel02 at iface-1!")
    assert listed(bridge) == {"Dev%2F1%3Ax": "Korvel02 é", "iface%2D1": "Korvel02"}
    # Three more scans: arrivals are logged once, refusals every time.
    seen = len(scans(usb_records(bridge)))
    records = wait_for_records(bridge, lambda records: len(scans(records)) >= seen + 3, "three more scans")
    assert records.count("Found Korvel02 at Dev/1:x!") == 1
    assert records.count("ignored: no product") >= 4
    assert sum(r.startswith("ignored: invalid utf-8") for r in records) >= 4
    assert "scan: 6 HID devices, 2 Korvel02" in records
    log = bridge.stderr()
    assert "WARN  korvel_bridge::usb] ignored: no product" in log
    assert "WARN  korvel_bridge::usb] ignored: invalid utf-8" in log
    assert "iface1" not in log and "other" not in log.replace("other", "", 0)


def test_one_notify_polls_an_empty_bus_for_five_seconds_then_waits_for_the_next(played_bridge):
    bridge, fake = played_bridge(env=USB_DEBUG)
    wait_for_count(bridge, IDLE, 1)
    # Two notifies: the first starts a run, the second, sent during that run, the next one.
    requests.get(bridge.url + "/api/v1/devices", timeout=TIMEOUT)
    wait_for_count(bridge, "Notified!", 2)
    requests.get(bridge.url + "/api/v1/devices", timeout=TIMEOUT)
    records = wait_for_count(bridge, IDLE, 3)

    found = runs(records)
    assert len(found) == 3, records
    for run in found:
        assert run["ended"]
        assert 2 <= len(run["scans"]) <= MOST_REFRESHES_PER_IDLE_RUN, run
        assert set(run["scans"]) == {"scan: 0 HID devices, 0 Korvel02"}
    # Between runs nothing is scanned: every scan belongs to a run, but for the look before
    # anything is served.
    assert len(scans(records)) == 1 + sum(len(run["scans"]) for run in found)
    assert fake.enumeration_count() == 1 + len(scans(records))  # the first at start-up


@pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)
def test_polls_for_as_long_as_a_wallet_is_attached(played_bridge):
    bridge, fake = played_bridge(devices=[WALLET], env=USB_DEBUG)
    bridge.wait_for_log("Found Korvel02 at Dev/1:x!")
    attached = "scan: 1 HID devices, 1 Korvel02"
    # More scans than a run on an empty bus ever makes, and the run goes on.
    records = wait_for_count(bridge, attached, MOST_REFRESHES_PER_IDLE_RUN + 10)
    assert IDLE not in records

    fake.unplug("Dev/1:x")
    records = wait_for_count(bridge, IDLE, 1)
    assert records.count("Notified!") == 1
    assert records.count("Korvel02 at Dev/1:x is gone") == 1
    after = records[records.index("Korvel02 at Dev/1:x is gone"):]
    assert 2 <= len(scans(after)) <= MOST_REFRESHES_PER_IDLE_RUN, after
    assert fake.enumeration_count() == 1 + len(scans(records))


def test_a_slow_enumeration_holds_up_neither_requests_nor_open_sockets(played_bridge):
    path = "usb/slow-bus"
    bridge, fake = played_bridge(devices=[dict(path=path, responder="echo")], env=USB_DEBUG)
    bridge.wait_for_log(f"Found Korvel02 at {path}!")
    pages = Pages()
    try:
        page = pages.open(bridge, encoded(path))
        # An enumeration that lasts until the test lifts the delay.
        fake.command("delay_enumeration", ms=3_600_000)
        started = fake.enumeration_count()
        assert fake.wait_until(lambda: fake.enumeration_count() > started, timeout=TIMEOUT)
        for i in range(20):
            r = requests.get(bridge.url + "/api/info", timeout=TIMEOUT)
            assert r.status_code == 200 and r.json() == {"version": "1.5.0"}
            page.send(frame(bytes([i]) * 8))
            assert page.recv() == frame(bytes([i]) * 8)
        assert listed(bridge) == {encoded(path): "Korvel02"}
        assert fake.enumeration_count() == started + 1, "the enumeration was not under way throughout"
        seen = len(scans(usb_records(bridge)))
        fake.command("delay_enumeration", ms=0)
        wait_for_records(bridge, lambda records: len(scans(records)) > seen, "the slow scan")
    finally:
        pages.close()


def test_enumeration_failure_ends_the_program_with_status_zero(played_bridge):
    bridge, fake = played_bridge(devices=[WALLET])
    bridge.wait_for_log("Found Korvel02 at Dev/1:x!")
    fake.fail_enumeration(True)
    assert bridge.wait(timeout=10) == 0
    log = bridge.stderr()
    died = log.index("INFO  korvel_bridge] Usb poller died")
    stopped = log.index("ERROR korvel_bridge] Stopped polling for usb devices: ")
    assert stopped < died


def test_start_up_fails_when_the_library_does(start_bridge):
    from fakewallet import FakeHid
    for fail in ("fail_init", "fail_enumeration"):
        with FakeHid(hold=True) as fake:
            bridge = start_bridge(env=fake.env, wait=False)
            fake.accept()
            getattr(fake, fail)(True)
            fake.resume()
            assert bridge.wait(timeout=10) == 1
            assert bridge.stderr().startswith("Error: ") or "\nError: " in bridge.stderr()
            assert "listening on" not in bridge.stdout()


def cpu_ticks(pid):
    """User and system time of a process, in clock ticks: whole numbers, so a comparison
    cannot be upset by rounding."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


# ThreadSanitizer's runtime wakes a thread of its own every 100 ms, and that time is billed to
# the bridge: there the window measures the runtime, not the bridge.
@pytest.mark.skipif("thread" in os.environ.get("KORVEL_SANITIZE", ""),
                    reason="the sanitizer runtime's own background thread uses CPU")
def test_idle_bridge_uses_no_cpu(start_bridge):
    bridge = start_bridge(preload_fake=True, env=USB_DEBUG)
    wait_for_count(bridge, IDLE, 1)  # the start-up polling run has ended
    before = cpu_ticks(bridge.proc.pid)
    time.sleep(30.0)  # the window the CPU time is measured over
    used = (cpu_ticks(bridge.proc.pid) - before) / os.sysconf("SC_CLK_TCK")
    assert used <= 0.02, f"{used} s of CPU in 30 s of idling"


@pytest.mark.skipif(os.path.exists("/run/udev/control"), reason="udev runs here: the kernel tier checks that mode")
def test_without_udev_the_start_up_record_says_the_bridge_polls(played_bridge):
    bridge, fake = played_bridge(devices=[WALLET], env=USB_DEBUG)
    polling = "presence: polling; no device events: udev is not running (no /run/udev/control)"
    records = wait_for_count(bridge, polling, 1)
    # The first record after the look at the bus before anything is served.
    assert records[records.index(scans(records)[0]) + 1] == polling, records
