"""The fake hidapi preloaded into a program linked against the system's hidapi, played
over its control channel: what the end-to-end tests of the bridge rely on."""
import os
import socket
import subprocess

import pytest

from fakewallet import FakeHid, FakeHidError, preload_env

LIB = os.environ.get("KORVEL_FAKE_HIDAPI_LIB")
PROBE = os.environ.get("KORVEL_FAKE_HIDAPI_PROBE") or (
    LIB and os.path.join(os.path.dirname(LIB), "tests", "fake_hidapi_probe"))

pytestmark = pytest.mark.skipif(not LIB or not os.path.exists(PROBE or ""),
                                reason="KORVEL_FAKE_HIDAPI_LIB and the probe are needed (run through ctest)")

WALLET = "virtual/wallet:1"


class Probe:
    """fake_hidapi_probe running the given actions; its output is read line by line."""

    def __init__(self, env, *actions):
        self.proc = subprocess.Popen([PROBE, *actions], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def line(self):
        return self.proc.stdout.readline().rstrip(b"\n").decode("utf-8", "replace")

    def lines_until(self, last):
        lines = []
        while not lines or lines[-1] != last:
            line = self.line()
            assert line or self.proc.poll() is None, f"probe ended after {lines}: {self.proc.stderr.read()}"
            lines.append(line)
        return lines

    def go_on(self):
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()

    def finish(self):
        out, err = self.proc.communicate(timeout=20)
        assert self.proc.returncode == 0, err
        return out.decode("utf-8", "replace").splitlines()


@pytest.fixture
def fake():
    with FakeHid(LIB, hold=True) as f:
        yield f


def start(fake, *actions, devices=()):
    """Starts the probe, plugs `devices` (kwargs for plug) while it is held, resumes it."""
    probe = Probe(fake.environ(), "init", *actions)
    fake.accept()
    for device in devices:
        fake.plug(**device)
    fake.resume()
    return probe


def report(packet):
    return bytes([0]) + packet + bytes(64 - len(packet))


def test_preloaded_fake_answers_in_place_of_the_system_hidapi(fake):
    probe = start(fake, "enumerate", devices=[
        {"path": WALLET},
        {"path": "virtual/no-product", "product": None, "interface_number": -1},
        {"path": "virtual/serial", "serial_number": "KV 0002"},
    ])
    assert probe.finish() == [
        "init 0 0.13.1",
        "device virtual/no-product 3eb:2403 -1 (none)",
        "device virtual/serial 3eb:2403 0 Korvel02 serial=KV 0002",
        "device virtual/wallet:1 3eb:2403 0 Korvel02",
    ]


def test_a_running_process_is_played_without_a_hold():
    with FakeHid(LIB) as fake:
        probe = Probe(fake.environ(), "init", "pause", "enumerate", "pause")
        assert probe.lines_until("paused") == ["init 0 0.13.1", "paused"]  # before the test even accepted
        fake.accept()
        fake.plug(WALLET)
        probe.go_on()
        assert fake.wait_until(lambda: fake.enumeration_count() == 1)
        assert probe.lines_until("paused") == [f"device {WALLET} 3eb:2403 0 Korvel02", "paused"]
        probe.go_on()
        probe.finish()


def test_empty_bus_and_failures_give_hidapi_errors(fake):
    probe = start(fake, "enumerate", "pause", "enumerate", "open", WALLET, "pause", "open", WALLET, "pause")
    assert probe.lines_until("paused")[-2] == "enumerate none: No HID devices found in the system."
    fake.plug(WALLET)
    fake.fail_enumeration()
    fake.fail_open(WALLET)
    probe.go_on()
    assert probe.lines_until("paused") == [
        "enumerate none: Couldn't create udev context",
        f"open failed: Failed to open a device with path '{WALLET}': Permission denied",
        "paused",
    ]
    assert fake.enumeration_count() == 2
    fake.fail_open(WALLET, False)
    probe.go_on()
    assert probe.lines_until("paused") == ["opened", "paused"]
    assert fake.open_count(WALLET) == 1
    probe.go_on()
    probe.finish()


def test_u2f_wallet_answers_a_ping_through_the_real_binary(fake):
    ping = bytes.fromhex("ff00ff00 81 0003 616263".replace(" ", ""))
    probe = start(fake, "open", WALLET, "write", report(ping).hex(), "read", "pause", "close",
                  devices=[{"path": WALLET, "responder": "u2f"}])
    assert probe.lines_until("paused") == ["init 0 0.13.1", "opened", "wrote 65",
                                           "read " + (ping + bytes(64 - len(ping))).hex(), "paused"]
    assert fake.written(WALLET) == [report(ping)]
    assert (fake.open_count(WALLET), fake.open_handles(WALLET), fake.read_count(WALLET)) == (1, 1, 1)
    probe.go_on()
    assert probe.finish() == ["closed"]


def test_scripted_reports_release_reads_and_unplug_fails_them(fake):
    probe = start(fake, "open", WALLET, "read", "read", "write", "00", devices=[{"path": WALLET}])
    assert fake.wait_for_blocked_read(WALLET)
    fake.push_report(WALLET, b"\x01\x02")
    assert probe.lines_until("read 0102")[-1] == "read 0102"
    assert fake.wait_for_blocked_read(WALLET)
    fake.unplug(WALLET)
    assert probe.finish() == ["read failed: Input/output error", "write failed: No such device"]


def test_double_open_is_counted(fake):
    probe = start(fake, "open", WALLET, "open", WALLET, "pause", devices=[{"path": WALLET}])
    probe.lines_until("paused")
    assert (fake.double_open_violations(), fake.open_handles(WALLET), fake.open_handles_total()) == (1, 2, 2)
    probe.go_on()
    probe.finish()


def test_raw_byte_paths_and_invalid_product_strings(fake):
    probe = start(fake, "enumerate", devices=[{"path": b"raw\xff"}, {"path": "bad", "product": [0x4B, 0xD800]}])
    out, _ = probe.proc.communicate(timeout=20)
    assert b"device raw\xff 3eb:2403 0 Korvel02\n" in out
    assert b"device bad 3eb:2403 0 K?\n" in out


def test_writes_and_failure_switches_are_scripted(fake):
    probe = start(fake, "open", WALLET, "write", "00aa", "write", "00bb", "pause", "write", "00cc", "read", "pause",
                  devices=[{"path": WALLET, "responder": "echo"}])
    assert fake.wait_for_writes(WALLET, 2)
    assert not fake.wait_for_writes(WALLET, 3, timeout=0.05)
    probe.lines_until("paused")
    fake.fail_next_write(WALLET)
    fake.fail_reads(WALLET)
    probe.go_on()
    assert probe.lines_until("paused") == ["write failed: Input/output error", "read failed: Input/output error",
                                           "paused"]
    assert fake.written(WALLET) == [bytes.fromhex("00aa"), bytes.fromhex("00bb")]
    # hid_init, hid_version_str, hid_open_path, three hid_write, hid_read, two hid_error
    assert fake.hid_call_count() == 9
    probe.go_on()
    probe.finish()


def test_bad_commands_are_refused_and_the_channel_goes_on(fake):
    probe = start(fake, "pause")
    probe.lines_until("paused")
    with pytest.raises(FakeHidError, match="no device was plugged at nowhere"):
        fake.push_report("nowhere", b"\x01")
    with pytest.raises(FakeHidError, match="unknown responder"):
        fake.plug(WALLET, responder="teapot")
    with pytest.raises(FakeHidError, match="unknown command"):
        fake.command("frobnicate")
    assert fake.open_handles_total() == 0
    probe.go_on()
    probe.finish()


def test_devices_from_the_environment_need_no_control_channel():
    env = dict(os.environ, **preload_env(LIB), KORVEL_FAKE_HIDAPI_DEVICES="virtual/wallet-1=u2f;virtual/echo:1=echo")
    packet = bytes.fromhex("ff00ff00 83 0004 00030000".replace(" ", ""))
    out = Probe(env, "enumerate", "open", "virtual/wallet-1", "write", report(packet).hex(), "read",
                "open", "virtual/echo:1", "write", report(b"\x42").hex(), "read").finish()
    answer = bytes.fromhex("ff00ff00 83 0008".replace(" ", "")) + b"U2F_V2\x90\x00"
    assert out == [
        "device virtual/echo:1 3eb:2403 0 Korvel02",
        "device virtual/wallet-1 3eb:2403 0 Korvel02",
        "opened", "wrote 65", "read " + (answer + bytes(64 - len(answer))).hex(),
        "opened", "wrote 65", "read " + (b"\x42" + bytes(63)).hex(),
    ]


@pytest.mark.parametrize("personality, missing", [("hidraw", ""), ("macos", " serial=")])
def test_serial_numbers_come_as_played_given_empty_or_none(personality, missing):
    env = dict(os.environ, **preload_env(LIB), KORVEL_FAKE_HIDAPI_PERSONALITY=personality,
               KORVEL_FAKE_HIDAPI_DEVICES="env/given=u2f:KV0001;env/empty=echo:;env/none=echo")
    assert Probe(env, "enumerate").finish() == [
        "device env/empty 3eb:2403 0 Korvel02 serial=",
        "device env/given 3eb:2403 0 Korvel02 serial=KV0001",
        f"device env/none 3eb:2403 0 Korvel02{missing}",
    ]


def test_the_personality_from_the_environment_plays_macos_in_a_preloaded_process():
    env = dict(os.environ, **preload_env(LIB), KORVEL_FAKE_HIDAPI_PERSONALITY="macos",
               KORVEL_FAKE_HIDAPI_DEVICES="DevSrvsID:4294969325=echo")
    out = Probe(env, "init", "open", "DevSrvsID:4294969325", "open", "DevSrvsID:4294969325").finish()
    assert out == [
        "init 0 0.13.1", "opened",
        "open failed: hid_open_path: failed to open IOHIDDevice from mach entry: (0xE00002C5) (iokit/common) "
        "exclusive access and device already open",
    ]


@pytest.mark.parametrize("variable, value, complaint", [
    ("KORVEL_FAKE_HIDAPI_DEVICES", "virtual/x=teapot", b"expected path=echo or path=u2f"),
    ("KORVEL_FAKE_HIDAPI_PERSONALITY", "windows", b"expected hidraw or macos"),
    ("KORVEL_FAKE_HIDAPI_PRESS_AFTER_MS", "soon", b"expected milliseconds"),
    # /tmp is open to every user: whoever may enter the directory may reach the socket.
    ("KORVEL_FAKE_HIDAPI_LISTEN", "/tmp/korvel-control.sock", b"/tmp is open to other users"),
])
def test_a_malformed_setting_stops_the_process(variable, value, complaint):
    env = dict(os.environ, **preload_env(LIB), **{variable: value})
    proc = subprocess.run([PROBE, "enumerate"], env=env, capture_output=True, timeout=20)
    assert proc.returncode == 2
    assert complaint in proc.stderr


def control(socket_path, command):
    """fake_hidapi_control, the virtual bridge's client, sending one command."""
    tool = os.path.join(os.path.dirname(LIB), "fake_hidapi_control")
    return subprocess.run([tool, socket_path, command], capture_output=True, text=True, timeout=20)


def test_the_listening_fake_serves_each_client_in_place_of_a_socket_left_behind(tmp_path):
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    socket_path = str(private / "control.sock")
    # A socket whose process has ended, as a killed virtual bridge leaves it.
    with socket.socket(socket.AF_UNIX) as left:
        left.bind(socket_path)
    env = dict(os.environ, **preload_env(LIB), KORVEL_FAKE_HIDAPI_LISTEN=socket_path)
    probe = Probe(env, "init", "pause", "enumerate")
    assert probe.lines_until("paused")[-1] == "paused"
    plugged = control(socket_path, '{"cmd":"plug","path":"virtual/wallet-1","responder":"u2f"}')
    assert (plugged.returncode, plugged.stdout, plugged.stderr) == (0, "", "")
    pressed = control(socket_path, '{"cmd":"press","path":"virtual/wallet-1"}')
    assert (pressed.returncode, pressed.stdout) == (0, "false\n")
    refused = control(socket_path, '{"cmd":"press","path":"virtual/none"}')
    assert refused.returncode == 1 and "no device was plugged at virtual/none" in refused.stderr
    # Another process cannot take its place while it serves.
    second = subprocess.run([PROBE, "init"], env=env, capture_output=True, timeout=20)
    assert second.returncode == 2 and b"another process serves " in second.stderr
    probe.go_on()
    assert probe.finish() == ["device virtual/wallet-1 3eb:2403 0 Korvel02"]
    assert not os.path.exists(socket_path), "the socket stays after the process ended"
    gone = control(socket_path, '{"cmd":"press","path":"virtual/wallet-1"}')
    assert gone.returncode == 2 and "no virtual bridge answers at" in gone.stderr
