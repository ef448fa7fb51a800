"""A wallet that misbehaves, through the real binary with the fake hidapi preloaded: what
one answer leaves behind never answers the next message, a wallet whose reads fail is
given up, and the traffic stays out of standard output."""
import struct
import time

import pytest

from conftest import PERSONALITIES
from test_relay import DEBUG, PATH, TIMEOUT, WALLET_CID, attached, encoded, frame, listed_paths, pages  # noqa: F401

CMD = 0x83

pytestmark = pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)


def packet(cmd_or_seq, rest=b""):
    """A 64-byte packet on the wallet's channel: command or sequence byte, then `rest`."""
    return (WALLET_CID + bytes([cmd_or_seq]) + rest).ljust(64, b"\0")


def first_packet(cmd, length):
    return packet(cmd, struct.pack(">H", length))


def continuations(count):
    return [packet(k % 128, b"\xc0\xc1") for k in range(count)]


# Each case: what the wallet answers the first message with, and the failure logged for it.
FAULTS = {
    # 1,110 continuation packets follow an announcement that fits no buffer.
    "announces_65535": ([first_packet(CMD, 65535)] + continuations(1110), "Message won't fit in buffer"),
    "wrong_command_then_two_more": ([first_packet(0x90, 150)] + continuations(2), "Wrong CMD"),
    "wrong_sequence_number": ([first_packet(CMD, 100), packet(1)], "Continuation packet out of sequence"),
}


def next_messages_get_their_own_answers(bridge, fake, page):
    fake.set_responder(PATH, "echo")
    for payload in (b"next", bytes(range(200))):
        page.send(frame(payload))
        assert page.recv() == frame(payload)


@pytest.mark.parametrize("fault", FAULTS)
def test_a_rejected_answer_leaves_nothing_for_the_next_message(played_bridge, pages, fault):
    answer, failure = FAULTS[fault]
    bridge, fake = attached(played_bridge, responder="none")
    page = pages.open(bridge, encoded(PATH))
    page.send(frame(b"first"))
    assert fake.wait_for_writes(PATH, 1, timeout=TIMEOUT)
    # The rest comes once the first packet has been read, as from a wallet that sends at the
    # bus's pace: macOS's backend keeps only the newest 32 reports nobody has read.
    first, *rest = answer
    fake.push_report(PATH, first)
    assert fake.wait_until(lambda: fake.reports_read(PATH) == 1, timeout=TIMEOUT)
    for report in rest:
        fake.push_report(PATH, report)
    bridge.wait_for_log(f"message ignored: {failure}", timeout=TIMEOUT)
    next_messages_get_their_own_answers(bridge, fake, page)


def test_reports_nobody_asked_for_never_answer_a_message(played_bridge, pages):
    bridge, fake = attached(played_bridge, responder="none")
    page = pages.open(bridge, encoded(PATH))
    # One that would pass for an answer, one that continues nothing.
    fake.push_report(PATH, first_packet(CMD, 1))
    fake.push_report(PATH, packet(0))
    next_messages_get_their_own_answers(bridge, fake, page)
    assert "message ignored" not in bridge.stderr()


def test_a_wallet_whose_reads_fail_is_given_up_and_can_be_opened_again(played_bridge, pages):
    bridge, fake = attached(played_bridge, responder="none")
    page = pages.open(bridge, encoded(PATH))
    page.send(frame(b"held"))
    assert fake.wait_for_blocked_read(PATH, timeout=TIMEOUT)
    failed = time.monotonic()
    fake.fail_reads(PATH)
    assert page.closed_by_bridge_saying() == (1000, "wallet failed")
    closed_after = time.monotonic() - failed
    assert fake.wait_until(lambda: fake.open_handles(PATH) == 0, timeout=TIMEOUT)
    assert listed_paths(bridge) == [encoded(PATH)]  # still enumerated: nothing was unplugged
    assert "Device was plugged out" not in bridge.stderr()

    fake.fail_reads(PATH, fail=False)
    fake.set_responder(PATH, "echo")
    again = pages.open(bridge, encoded(PATH))
    again.exchange(b"back")
    assert fake.double_open_violations() == 0
    print(f"\nsocket closed {closed_after * 1000:.0f} ms after the reads began to fail")
    assert closed_after < 1.0


def test_answers_write_nothing_to_stdout_and_log_their_size_at_debug(played_bridge, pages):
    bridge, fake = attached(played_bridge, responder="echo", env=DEBUG)
    page = pages.open(bridge, encoded(PATH))
    for size in (58, 7019):
        page.exchange(bytes(size))
    assert bridge.stdout().splitlines()[1:] == [f"listening on http://127.0.0.1:{bridge.port}"]
    log = bridge.stderr_settled()
    assert "DEBUG u2f_hid] 128\n" in log
    assert "DEBUG u2f_hid] 7616\n" in log
