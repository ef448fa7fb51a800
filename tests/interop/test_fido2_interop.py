"""Our packet framing against python-fido2's CTAP HID device class.

fido2 talks to a fake connection: what it writes is compared byte for byte with the
packets of our encoder (tool u2f_hid_frame), and it reads our encoder's packets as the
device's answers, its INIT reply included.
"""
import os
import pathlib
import shlex
import struct
import subprocess

import pytest
from fido2.hid import CTAPHID, TYPE_INIT, CtapHidDevice
from fido2.hid.base import CtapHidConnection, HidDescriptor

CHANNEL = 0xFF00FF00
BROADCAST = 0xFFFFFFFF
PACKET = 64


def frame_command():
    """The tool's command line; a cross-build's tool runs under the emulator that CTest names."""
    tool = os.environ.get("U2F_HID_FRAME_TOOL")
    if not tool:
        root = pathlib.Path(__file__).resolve().parents[2]
        found = sorted(root.glob("build*/u2f_hid/u2f_hid_frame"), key=lambda p: p.stat().st_mtime)
        if not found:
            pytest.fail("set U2F_HID_FRAME_TOOL or build the u2f_hid_frame target")
        tool = str(found[-1])
    return shlex.split(os.environ.get("U2F_HID_FRAME_EMULATOR", "")) + [tool]


def our_packets(cid, cmd, payload):
    out = subprocess.run(
        [*frame_command(), "%x" % cid, "%x" % cmd],
        input=payload.hex().encode(),
        capture_output=True,
        check=True,
    ).stdout
    return [bytes.fromhex(line) for line in out.decode().split()]


class FakeConnection(CtapHidConnection):
    """Records fido2's packets; answers its INIT and then plays back queued packets."""

    def __init__(self):
        self.written = []
        self.to_read = []

    def write_packet(self, data):
        self.written.append(bytes(data))
        cid, cmd = struct.unpack_from(">IB", data)
        if cid == BROADCAST and cmd == TYPE_INIT | CTAPHID.INIT:
            nonce = data[7:15]
            # nonce, channel id, protocol version 2, device version 1.0.0, no capabilities
            answer = nonce + struct.pack(">IBBBBB", CHANNEL, 2, 1, 0, 0, 0)
            self.to_read += our_packets(BROADCAST, TYPE_INIT | CTAPHID.INIT, answer)

    def read_packet(self):
        return self.to_read.pop(0)

    def close(self):
        pass


@pytest.fixture
def device():
    connection = FakeConnection()
    dev = CtapHidDevice(HidDescriptor("fake", 0x03EB, 0x2403, PACKET, PACKET), connection)
    assert dev._channel_id == CHANNEL
    assert not connection.to_read
    connection.written.clear()
    return dev, connection


SIZES = [0, 1, 57, 58, 59, 116, 117, 1000, 7609]


def payload_of(size):
    return bytes((i * 7 + 3) % 256 for i in range(size))


@pytest.mark.parametrize("size", SIZES)
def test_request_packets_match_fido2(device, size):
    dev, connection = device
    payload = payload_of(size)
    expected = our_packets(CHANNEL, TYPE_INIT | CTAPHID.MSG, payload)
    connection.to_read = list(expected)  # echo, so that fido2's call completes
    dev.call(CTAPHID.MSG, payload)
    assert connection.written == expected


@pytest.mark.parametrize("size", SIZES)
def test_fido2_reads_our_answer(device, size):
    dev, connection = device
    answer = payload_of(size)[::-1]
    connection.to_read = our_packets(CHANNEL, TYPE_INIT | CTAPHID.MSG, answer)
    assert dev.call(CTAPHID.MSG, b"\x00\x01") == answer
    assert not connection.to_read


def test_tool_refuses_more_frames_than_allowed():
    result = subprocess.run([*frame_command(), "ff00ff00", "83"], input=b"00" * 7610, capture_output=True)
    assert result.returncode == 2
    assert result.stderr == b"More frames than allowed\n"
