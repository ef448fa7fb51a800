"""The pages' client library (clients/js) in real browsers against the real bridge: headless
Chromium, WebKitGTK and Firefox ESR (browsers.py drives them) load it as a module in
tests/browser/kit.html, in the registration example and in the bridge's own wallets page.

One page covers each scenario and the test drives it step by step, so that each browser
starts once for the whole file. The pages are served with the whole repository, as the
README tells page developers to serve the examples.
"""
import os
import re
import socket
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

import pytest

from browsers import BROWSERS, serve_pages, start_browser
from eventstream import EventStream
from standin import StandIn

REPOSITORY = Path(__file__).resolve().parents[2]
ALLOWED_SITE = "app.korvel.example"
FOREIGN_SITE = "evil.example"
PING = "129"  # 0x81, as the page takes numbers: in text
# The wallets of the scenarios, under the paths the virtual wallet script gives them.
WALLET, FAILING, LARGE, SILENT = (f"virtual/korvel02-{n}" for n in range(1, 5))


def listed(path):
    return "".join(c if c.isalnum() else f"%{ord(c):02X}" for c in path)


@pytest.fixture(scope="module")
def pages():
    with serve_pages((ALLOWED_SITE, FOREIGN_SITE), directory=REPOSITORY) as pages:
        yield pages


@pytest.fixture(scope="module", params=BROWSERS)
def browser(request, pages):
    with start_browser(request.param, pages) as browser:
        yield browser


@pytest.fixture
def address():
    address = StandIn()
    yield address
    address.close()


def call(browser, function, *args):
    """What `page.function(...args)` of tests/browser/kit.html answered."""
    return browser.run_async(f"Promise.resolve(page.{function}(...Array.prototype.slice.call(arguments, 0, -1)))"
                             ".then(arguments[arguments.length - 1]);", *args)


def open_kit(browser, pages, site, port):
    browser.set_local_network(pages.origin(site), "granted")
    browser.open(f"{pages.url(site, 'tests/browser/kit.html')}?{urlencode({'bridge': f'127.0.0.1:{port}'})}")


def fill_event_streams(port, most=256):
    """Opens event streams on the bridge until it refuses one: the open streams' sockets."""
    streams = []
    while len(streams) < most:
        stream = socket.create_connection(("127.0.0.1", port), timeout=10)
        stream.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        status = b""
        while b"\r\n" not in status and (chunk := stream.recv(1024)):
            status += chunk
        if status.startswith(b"HTTP/1.1 503 "):
            stream.close()
            return streams
        assert status.startswith(b"HTTP/1.1 200 "), status
        streams.append(stream)
    raise AssertionError(f"{most} event streams open, and none refused")


class Follower:
    """What a follower on the page reported, one word per report, checked in order."""

    def __init__(self, browser, element):
        self.browser, self.element, self.seen = browser, element, []

    def shows(self, *words, timeout=10):
        self.seen.extend(words)
        self.browser.wait_for_text(self.element, lambda text: text == " ".join(self.seen), timeout)

    def lists(self, path):
        """Waits until the last list shown has the wallet at `path`, which can be opened then."""
        self.browser.wait_for_text(self.element, lambda text: f"{listed(path)}:" in text.rsplit(" ", 1)[-1])


def test_a_page_follows_opens_exchanges_and_hears_why_each_socket_ended(browser, pages, played_bridge, address):
    # Few descriptors, so that the bridge's limit on event streams, which follows from them, is low.
    bridge, fake = played_bridge(descriptors=256)
    address.to(bridge.port)
    open_kit(browser, pages, ALLOWED_SITE, address.port)
    follow = Follower(browser, "follow")
    follow.shows("connecting", "live", "none")

    # A follower that finds the bridge full waits as the bridge says, and comes back then.
    streams = fill_event_streams(bridge.port)
    call(browser, "follow", "full")
    browser.wait_for_text("full", lambda text: text == "connecting waiting")
    for stream in streams:
        stream.close()

    # The bridge's own close reasons and codes, each from its real cause.
    fake.plug(WALLET, responder="u2f")
    follow.shows(f"{listed(WALLET)}:free")
    assert call(browser, "open", "first", listed(WALLET)) == "open"
    follow.shows(f"{listed(WALLET)}:held")
    assert call(browser, "exchange", "first", PING, "c0ffee", "") == "c0ffee"
    assert call(browser, "open", "newer", listed(WALLET)) == "open"
    assert call(browser, "ended", "first") == "taken-over"
    follow.shows(f"{listed(WALLET)}:held")  # held by the newer page now
    fake.unplug(WALLET)
    assert call(browser, "ended", "newer") == "unplugged"
    follow.shows("none")

    fake.plug(FAILING, responder="none")
    follow.lists(FAILING)
    assert call(browser, "open", "failing", listed(FAILING)) == "open"
    assert call(browser, "pending", "failing", PING) == "sent"
    assert fake.wait_for_blocked_read(FAILING)
    fake.fail_reads(FAILING)
    assert call(browser, "ended", "failing") == "failed failed"  # its exchange, then its socket

    fake.plug(LARGE, responder="u2f")
    follow.lists(LARGE)
    assert call(browser, "tooLarge", "large", listed(LARGE)) == "too-large"
    fake.plug(SILENT, responder="none")
    follow.lists(SILENT)
    assert call(browser, "open", "silent", listed(SILENT)) == "open"
    assert call(browser, "exchange", "silent", PING, "2a", "300") == "timeout"
    assert call(browser, "ended", "silent") == "timeout"
    assert call(browser, "open", "unknown", listed("virtual/none")) == "busy"
    browser.wait_for_text("full", lambda text: text.startswith("connecting waiting live "))

    # A bridge that goes away and comes back: the page is told it is unreachable meanwhile.
    address.to(None)
    bridge.stop()
    browser.wait_for_text("follow", lambda text: text.endswith(" unreachable"))
    assert call(browser, "info") == "unreachable"
    assert call(browser, "open", "absent", listed(WALLET)) == "unreachable"
    again, fake = played_bridge(devices=[dict(path=WALLET, responder="u2f")])
    address.to(again.port)
    browser.wait_for_text("follow", lambda text: text.endswith(f" unreachable back {listed(WALLET)}:free"))
    assert call(browser, "info") == "1.5.0"

    # A page of a site the bridge does not serve.
    open_kit(browser, pages, FOREIGN_SITE, again.port)
    browser.wait_for_text("follow", lambda text: text == "connecting stopped")
    assert call(browser, "info") == "not-allowed"
    assert call(browser, "open", "foreign", listed(WALLET)) == "not-allowed"


def test_the_registration_example_registers_and_signs_in_checking_each_signature(browser, pages, played_bridge):
    bridge, fake = played_bridge(devices=[dict(path=WALLET, responder="u2f")])
    # A page of the machine itself, where WebCrypto is there without a certificate.
    origin = f"http://127.0.0.1:{pages.http_port}"
    browser.set_local_network(origin, "granted")
    browser.open(f"{origin}/examples/register-page.html?{urlencode({'bridge': f'127.0.0.1:{bridge.port}'})}")
    # The owner presses the button whenever the wallet waits for it: once for the registration
    # and once for each sign-in.
    presses, deadline = 0, time.monotonic() + 30
    while not re.search(r"^(done|error: .*)$", text := browser.text("out"), re.M):
        assert time.monotonic() < deadline, text
        presses += fake.command("press", path=WALLET)
    assert text.splitlines()[-1] == "done", text
    assert presses == 3, text
    for check in ("registration", "sign-in 1", "sign-in 2"):
        assert f"{check} signature: valid" in text
    first, second = map(int, re.findall(r"the owner was present, counter (\d+)", text))
    assert first < second


def test_the_example_pages_answer_and_tell_a_retrying_stream_from_a_closed_one(browser, pages, played_bridge,
                                                                            address):
    bridge, fake = played_bridge(devices=[dict(path=WALLET, responder="u2f")])
    address.to(bridge.port)
    query = urlencode({"bridge": f"127.0.0.1:{address.port}"})
    browser.set_local_network(pages.origin(ALLOWED_SITE), "granted")
    browser.open(f"{pages.url(ALLOWED_SITE, 'examples/minimal-page.html')}?{query}")
    browser.wait_for_text("out", lambda text: text == f"wallet: Korvel02 at {WALLET}\nanswer: 68 65 6c 6c 6f\n")

    browser.open(f"{pages.url(ALLOWED_SITE, 'examples/events-page.html')}?{query}")
    browser.wait_for_text("state", lambda text: text == "following the bridge")
    browser.wait_for_text("wallets", lambda text: text == f"Korvel02 at {WALLET}: free")
    address.to(None)
    bridge.stop()
    browser.wait_for_text("state", lambda text: text == "the bridge is not reachable; trying again")
    again, _ = played_bridge()
    address.to(again.port)
    browser.wait_for_text("state", lambda text: text == "following the bridge again")
    browser.wait_for_text("wallets", lambda text: text == "no wallet attached")
    browser.set_local_network(pages.origin(FOREIGN_SITE), "granted")
    browser.open(f"{pages.url(FOREIGN_SITE, 'examples/events-page.html')}?{query}")
    browser.wait_for_text("state", lambda text: text == "stopped for good: the bridge does not serve this page (403)")


# What the wallets page shows: the line about the bridge, the line about presence, and the
# lines of each wallet, in the order of the list, for a test to read.
WALLETS_SHOWN = ("return [document.getElementById('bridge').textContent, document.getElementById('presence').textContent,"
                 " ...Array.from(document.querySelectorAll('#wallets li'), (li) => Array.from(li.children, (line) =>"
                 " line.textContent).join(' / ') || li.textContent)];")
PRESENCE = {"udev": "The bridge follows udev's device events.",
            "polling": "The bridge polls for wallets (no device events from udev)."}


def listed_wallet(events, path):
    """The wallet at `path` in the next event that lists it."""
    while not (wallet := next((w for w in events.next_event()["data"]["devices"] if w["path"] == listed(path)), None)):
        pass
    return wallet


def test_the_wallets_page_shows_each_wallet_live(browser, pages, played_bridge):
    bridge, fake = played_bridge()
    events = EventStream(bridge.port)
    presence = PRESENCE[events.next_event()["data"]["presence"]]
    artifacts = Path(os.environ.get("KORVEL_ARTIFACTS", tempfile.gettempdir()))
    artifacts.mkdir(parents=True, exist_ok=True)

    def shows(count, *wallets):
        """The page shows these wallets, in any order, and goes into the test's output."""
        deadline = time.monotonic() + 10
        while (shown := browser.run(WALLETS_SHOWN))[:2] != ["", presence] or sorted(shown[2:]) != sorted(wallets):
            assert time.monotonic() < deadline, shown
            time.sleep(0.05)
        browser.screenshot(artifacts / f"wallets-{count}-{browser.name}.png")

    browser.open(f"{bridge.url}/wallets")
    shows(0, "No wallet is attached.")
    fake.plug(WALLET, responder="u2f", serial_number="KV0001")
    shows(1, f"Korvel02 / {WALLET} / serial number KV0001 · free")

    # Another tab holds the first wallet and cannot open the second, whose node it may not open.
    locked = "virtual/korvel02-2"
    fake.fail_open(locked)
    fake.plug(locked, responder="u2f")
    listed_wallet(events, locked)  # the bridge tries to open only a wallet it lists
    wallets_page = browser.current_tab
    kit = browser.new_tab()
    try:
        open_kit(browser, pages, ALLOWED_SITE, bridge.port)
        assert call(browser, "open", "held", listed(WALLET)) == "open"
        assert call(browser, "open", "locked", listed(locked)) == "busy"
        while not (error := listed_wallet(events, locked)["open_error"]):
            pass
        browser.switch_to(wallets_page)
        shows(2, f"Korvel02 / {WALLET} / serial number KV0001 · in use by a page",
              f"Korvel02 / {locked} / no serial number · free / Cannot be opened ({error}): "
              "install the udev rule, reload the rules and replug it; see Troubleshooting in the README.")
    finally:
        browser.switch_to(wallets_page)
        browser.close_tab(kit)
        events.close()
