"""The registry through the real binary with the fake hidapi preloaded: which wallets are
listed, how, and when the presence detector polls."""
import os
import time

import requests

WALLET = dict(path="Dev/1:x")


def listed(bridge):
    r = requests.get(bridge.url + "/api/v1/devices")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    return {d["path"]: d["product"] for d in r.json()["devices"]}


def test_lists_wallets_by_filter_and_encoding(played_bridge):
    bridge, fake = played_bridge(devices=[
        dict(path="Dev/1:x", product="Korvel02 é"),
        dict(path="iface-1", interface_number=-1),
        dict(path="iface1", interface_number=1),
        dict(path="other", vendor_id=0x1234),
        dict(path="noproduct", product=None),
        dict(path=b"bad\xff"),
    ])
    bridge.wait_for_log("Found Korvel02 at iface-1!")
    assert listed(bridge) == {"Dev%2F1%3Ax": "Korvel02 é", "iface%2D1": "Korvel02"}
    time.sleep(0.5)  # more refreshes: arrivals are logged once, refusals every time
    log = bridge.stderr()
    assert log.count("Found Korvel02 at Dev/1:x!") == 1
    assert "WARN  korvel_bridge::usb] ignored: no product" in log
    assert "WARN  korvel_bridge::usb] ignored: invalid utf-8" in log
    assert "iface1" not in log and "other" not in log.replace("other", "", 0)


def test_one_notify_polls_about_five_seconds_on_an_empty_bus_then_sleeps(played_bridge):
    bridge, fake = played_bridge()
    bridge.wait_for_log("Notified!")
    time.sleep(6.5)
    run = fake.enumeration_count()
    # One enumeration at creation, then one refresh per ~200 ms until 5 s have passed
    # since the first empty result.
    assert 22 <= run <= 30, run
    time.sleep(1.0)
    assert fake.enumeration_count() == run  # idle: no polling without a notify

    # Two notifies during one run: the second stays queued and starts another run.
    requests.get(bridge.url + "/api/v1/devices")
    time.sleep(0.3)
    requests.get(bridge.url + "/api/v1/devices")
    time.sleep(12.0)
    second_and_third = fake.enumeration_count() - run
    assert 44 <= second_and_third <= 60, second_and_third
    assert bridge.stderr().count("Notified!") == 3


def test_polls_for_as_long_as_a_wallet_is_attached(played_bridge):
    bridge, fake = played_bridge(devices=[WALLET])
    bridge.wait_for_log("Found Korvel02 at Dev/1:x!")
    start = fake.enumeration_count()
    time.sleep(6.0)
    assert fake.enumeration_count() - start >= 25
    fake.unplug("Dev/1:x")
    time.sleep(6.5)  # listing would notify again, so only the counter is watched
    idle = fake.enumeration_count()
    time.sleep(1.0)
    assert fake.enumeration_count() == idle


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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_bridge_uses_no_cpu(start_bridge):
    bridge = start_bridge(preload_fake=True)
    time.sleep(6.0)  # the start-up polling run ends
    before = cpu_seconds(bridge.proc.pid)
    time.sleep(30.0)
    assert cpu_seconds(bridge.proc.pid) - before <= 0.02
