"""Real browsers against the real bridge: headless Chromium, WebKitGTK and Firefox ESR
(browsers.py drives them) load the status page and the wallet page of tests/browser from
made-up site names, so that the bridge sees exactly the Origin and Host headers that pages
of real sites send. The wallet is the fake hidapi, preloaded into the bridge, answering
every packet with itself.

Name resolution: app.korvel.example (a subdomain of the company domain, allowed) and
evil.example (not allowed) both lead to 127.0.0.1, so one local page server plays both
sites, and the bridge's own port can be reached under a foreign name, as after DNS
rebinding.

Local Network Access: the pages get the treatment of real sites, and the tests answer the
browser's prompt where the user would. The foreign site is allowed too: the user may well
click "allow", and the bridge must refuse the page all the same.
"""
import json
import os
import re
import tempfile
from pathlib import Path
from urllib.parse import urlencode

import pytest

from browsers import BROWSERS, serve_pages, start_browser

# The virtual wallet of scripts/virtual-wallet.sh, under a path that needs encoding.
WALLET_PATH = "virtual/korvel02:1"
LISTED_PATH = "virtual%2Fkorvel02%3A1"
LISTING = "200 " + json.dumps({"devices": [{"path": LISTED_PATH, "product": "Korvel02"}]}, separators=(",", ":"))
ALLOWED_SITE = "app.korvel.example"
FOREIGN_SITE = "evil.example"
# How often a page whose site the user allowed is loaded before its refused requests fail.
LOADS = 5

# U2F HID PING on channel 01020304 with payload CA FE 00 01, as the wallet page sends it;
# the wallet answers a PING with the same payload, and the bridge puts the page's channel back.
PING = "01020304" "81" "0004" "cafe0001"

# What each browser writes to its console when the bridge refuses a WebSocket handshake
# (None: its driver cannot read the console). Only Chromium names the status.
HANDSHAKE_REFUSED = {
    "chromium": "Error during WebSocket handshake: Unexpected response code: 403",
    "firefox": "Firefox can’t establish a connection to the server at ws://",
    "webkit": None,
}

# What a page of the allowed site reaches, served over http or over https, with each answer
# of the user to the browser's local-network prompt (a permission state; "prompt": not
# answered yet): its listing, its socket's events, how many of its two requests reach the
# bridge, and a console line that tells why (None: nothing to look for).
WORKS = (LISTING, "open message", 2, None)
CHROMIUM_BLOCKED = ("error: TypeError: Failed to fetch", "error close(1006)", 0,
                    "ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS")
FIREFOX_BLOCKED = ("error: TypeError: NetworkError when attempting to fetch resource.", "open message", 1,
                   "CORS request did not succeed")
FIREFOX_ASKING = ("", "open message", 1, None)  # the fetch waits for the answer; the socket does not
WEBKIT_HTTPS = ("error: TypeError: Load failed", "error", 0, None)  # and the socket never closes
REACHED = {
    # A blocked page reaches nothing, fetch nor socket; headless Chromium shows no prompt,
    # and a question nobody answers blocks as well.
    "chromium": {("http", "granted"): WORKS, ("http", "denied"): CHROMIUM_BLOCKED,
                 ("http", "prompt"): CHROMIUM_BLOCKED, ("https", "granted"): WORKS,
                 ("https", "denied"): CHROMIUM_BLOCKED, ("https", "prompt"): CHROMIUM_BLOCKED},
    # The prompt gates fetches, not WebSockets.
    "firefox": {("http", "granted"): WORKS, ("http", "denied"): FIREFOX_BLOCKED,
                ("http", "prompt"): FIREFOX_ASKING, ("https", "granted"): WORKS,
                ("https", "denied"): FIREFOX_BLOCKED, ("https", "prompt"): FIREFOX_ASKING},
    # No prompt at all; an https page may reach neither http://127.0.0.1 nor ws://127.0.0.1.
    "webkit": {("http", "granted"): WORKS, ("http", "denied"): WORKS, ("http", "prompt"): WORKS,
               ("https", "granted"): WEBKIT_HTTPS, ("https", "denied"): WEBKIT_HTTPS,
               ("https", "prompt"): WEBKIT_HTTPS},
}


@pytest.fixture(scope="module")
def pages():
    with serve_pages((ALLOWED_SITE, FOREIGN_SITE)) as pages:
        yield pages


@pytest.fixture(scope="module", params=BROWSERS)
def browser(request, pages):
    with start_browser(request.param, pages) as browser:
        yield browser


@pytest.fixture
def bridge(start_bridge):
    bridge = start_bridge(env={"KORVEL_FAKE_HIDAPI_DEVICES": f"{WALLET_PATH}=u2f",
                               "KORVEL_LOG": "info,korvel_bridge::web=debug"},
                          preload_fake=True)
    yield bridge
    # Sanitizer builds report a fault on standard error, and may carry on after it.
    assert not any(report in bridge.stderr() for report in ("Sanitizer", "runtime error:")), bridge.stderr()


def open_wallet_page(browser, pages, bridge, site, secure=False, user_allows_now=True, allowed_before=False,
                     **params):
    """Opens the wallet page of `site` in the current tab; `params` go into its query.
    `user_allows_now`: the user answers the Local Network Access prompt with "allow";
    `allowed_before`: the user allowed the site already. Returns where the records of the
    page's requests begin in the bridge's standard error."""
    if user_allows_now:
        browser.set_local_network(pages.origin(site, secure), "granted")
    query = urlencode({"bridge": f"127.0.0.1:{bridge.port}", **params})
    begin = 0
    for _ in range(LOADS):
        browser.console()
        browser.open(f"{pages.url(site, 'wallet.html', secure)}?{query}")
        if not (user_allows_now or allowed_before) or not browser.refused_loopback_despite_answer:
            return begin
        # Under load Chromium has refused one of a new document's requests now and then,
        # although the answer was in force in the document before it: the page is loaded
        # again once what it did has ended, and what it did is left out of the bridge's log.
        if not browser.wait_for_text("devices", lambda text: text != "").startswith("error: "):
            return begin
        if browser.refused_loopback_despite_answer not in (console := browser.console() or ""):
            return begin
        browser.wait_for_text("socket", lambda text: text == "no wallet" or "close" in text)
        begin = len(bridge.stderr_settled())
    pytest.fail(f"{browser.name}: the page's requests to the bridge were refused {LOADS} times although the user "
                f"allowed its site; console:\n{console}", pytrace=False)


def assert_in_console(browser, line):
    """`line` is in the console since the last look, where the browser's driver reads it."""
    console = browser.console()
    if line is not None and console is not None:
        assert line in console, console


def test_status_page_shows_the_api_version_once_its_script_ran(browser, bridge):
    browser.open(bridge.url + "/")
    try:
        api = browser.wait_for_text("api", lambda text: text != "")
    finally:  # kept whether the script ran or not: it shows what the user would see
        artifacts = Path(os.environ.get("KORVEL_ARTIFACTS", tempfile.gettempdir()))
        artifacts.mkdir(parents=True, exist_ok=True)
        browser.screenshot(artifacts / f"status-page-{browser.name}.png")
    assert api == "api version = 1.5.0"
    assert "KorvelBridge v1.5.0" in browser.body_text()


def test_page_of_an_allowed_site_lists_the_wallet_and_exchanges_with_it(browser, pages, bridge):
    open_wallet_page(browser, pages, bridge, ALLOWED_SITE)
    answer = browser.wait_for_text("answer", lambda text: text != "")
    assert browser.text("devices") == LISTING
    assert browser.text("sent") == PING
    assert answer == PING
    assert browser.text("socket") == "open message"
    # The browser sent the page's real origin, and the guard let it through.
    assert f"Origin: {pages.origin(ALLOWED_SITE)}" in bridge.stderr()


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("answer", ["granted", "denied", "prompt"])
def test_what_the_browser_lets_a_page_reach(browser, pages, bridge, scheme, answer):
    # Also shows that the pages here go through each browser's check as real sites do.
    listing, socket, requests, console_line = REACHED[browser.name][(scheme, answer)]
    secure = scheme == "https"
    browser.set_local_network(pages.origin(ALLOWED_SITE, secure), answer)
    open_wallet_page(browser, pages, bridge, ALLOWED_SITE, secure=secure, user_allows_now=False, path=LISTED_PATH)
    browser.wait_for_text("socket", lambda text: text == socket)
    browser.wait_for_text("devices", lambda text: text == listing)
    if socket == "error":
        # Elsewhere "close" comes with "error". Here it never does, not even once a second
        # socket, whose events come after any of the first's, has failed the same way.
        assert failed_socket_from_page(browser, f"ws://127.0.0.1:{bridge.port}/api/v1/socket/{LISTED_PATH}") \
            == "error"
        assert browser.text("socket") == "error"
    assert_in_console(browser, console_line)
    assert bridge.stderr().count("Client connected") == requests, bridge.stderr()


def test_page_of_a_foreign_site_can_neither_list_nor_open_the_wallet(browser, pages, bridge):
    begin = open_wallet_page(browser, pages, bridge, FOREIGN_SITE, path=LISTED_PATH)
    socket = browser.wait_for_text("socket", lambda text: "close" in text)
    # The refusal carries "Access-Control-Allow-Origin: *", so the page can read it.
    assert browser.wait_for_text("devices", lambda text: text != "") == "403 Not allowed"
    assert socket == "error close(1006)"
    assert_in_console(browser, HANDSHAKE_REFUSED[browser.name])
    assert browser.text("answer") == ""
    # Both requests reached the bridge and were refused there, not by the browser.
    refusal = f"Not whitelisted origin tried to connect: {FOREIGN_SITE}"
    assert bridge.stderr()[begin:].count(refusal) == 2, bridge.stderr()


def fetch_from_page(browser, url):
    """Status and body of a fetch made by the current document's own script."""
    return browser.run_async(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then(async (r) => done([r.status, await r.text()]),"
        "                         (e) => done([0, String(e)]));", url)


def socket_from_page(browser, url):
    """The events of a WebSocket that the current document's script opens."""
    return browser.run_async(
        "const done = arguments[arguments.length - 1]; const events = [];"
        "const ws = new WebSocket(arguments[0]);"
        "ws.onopen = () => events.push('open'); ws.onerror = () => events.push('error');"
        "ws.onclose = () => { events.push('close'); done(events.join(' ')); };", url)


def failed_socket_from_page(browser, url):
    """The first event of a WebSocket that the current document's script opens, once it is
    "error" or "close"."""
    return browser.run_async(
        "const done = arguments[arguments.length - 1];"
        "const ws = new WebSocket(arguments[0]);"
        "ws.onerror = () => done('error'); ws.onclose = () => done('close');", url)


def test_rebound_name_gets_not_allowed_for_every_request(browser, bridge):
    # The bridge's own port under a foreign name: the browser sends Host: evil.example:PORT.
    site = f"http://{FOREIGN_SITE}:{bridge.port}"
    for path in ("/", "/api/info", "/api/v1/devices"):
        browser.open(site + path)
        assert browser.body_text() == "Not allowed", path
    # The document's own script sends the same Host, and gets the same answer.
    assert fetch_from_page(browser, site + "/api/v1/devices") == [403, "Not allowed"]
    assert fetch_from_page(browser, site + "/api/info") == [403, "Not allowed"]
    browser.console()
    assert socket_from_page(browser, f"ws://{FOREIGN_SITE}:{bridge.port}/api/v1/socket/{LISTED_PATH}") \
        == "error close"
    assert_in_console(browser, HANDSHAKE_REFUSED[browser.name])
    assert "Server tried to be accessed through non-supported host" in bridge.stderr()
    assert "Origin:" not in bridge.stderr()  # the Host guard refused before any origin check


def test_second_tab_takes_the_wallet_over(browser, pages, bridge):
    first = browser.current_tab
    open_wallet_page(browser, pages, bridge, ALLOWED_SITE)
    browser.wait_for_text("socket", lambda text: text == "open message")

    second = browser.new_tab()
    try:
        # The user allowed this site in the first tab; the browser does not ask again, and the
        # answer is in force in this tab before its page runs.
        browser.check_local_network(pages.origin(ALLOWED_SITE), "granted")
        open_wallet_page(browser, pages, bridge, ALLOWED_SITE, user_allows_now=False, allowed_before=True)
        assert browser.wait_for_text("answer", lambda text: text != "") == PING
        assert browser.text("socket") == "open message"

        browser.switch_to(first)
        closed = browser.wait_for_text("socket", lambda text: "close" in text)
        assert closed == "open message close(1000)"
    finally:
        browser.switch_to(first)
        browser.close_tab(second)


def test_unplugged_wallet_closes_the_page_socket(browser, pages, played_bridge):
    # The test plays the wallet, so it can plug and unplug it while a real page watches.
    bridge, fake = played_bridge(devices=[dict(path=WALLET_PATH, responder="u2f")])
    open_wallet_page(browser, pages, bridge, ALLOWED_SITE)
    browser.wait_for_text("socket", lambda text: text == "open message")
    fake.unplug(WALLET_PATH)
    assert browser.wait_for_text("socket", lambda text: "close" in text) == "open message close(1000)"
    bridge.wait_for_log("Device was plugged out")


def test_a_page_follows_plug_open_takeover_and_unplug_through_the_event_stream(browser, pages, played_bridge):
    bridge, fake = played_bridge()
    browser.set_local_network(pages.origin(ALLOWED_SITE), "granted")
    browser.open(f"{pages.url(ALLOWED_SITE, 'events.html')}?{urlencode({'bridge': f'127.0.0.1:{bridge.port}'})}")
    seen = []

    def expect(*words):
        """The page has shown these events next, and no others."""
        seen.extend(words)
        browser.wait_for_text("events", lambda text: text == " ".join(seen))

    def plug_and_open(responder, socket):
        fake.plug(WALLET_PATH, responder=responder)
        expect(f"{LISTED_PATH}:free")
        browser.run("talk(arguments[0]);", LISTED_PATH)
        expect(f"{LISTED_PATH}:held")
        return lambda: browser.wait_for_text("sockets", lambda text: f"{socket}:close" in text)

    expect("none")
    first_closed = plug_and_open("echo", 1)
    browser.run("talk(arguments[0]);", LISTED_PATH)
    first_closed()
    sockets = browser.wait_for_text("sockets", lambda text: "2:open" in text)
    # The wallet is taken before the newer page sees its socket open: either may show first.
    assert sorted(re.findall(r"\d+:\w+(?:\([^)]*\))?", sockets)) == \
        ["1:close(1000,taken over by another page)", "1:open", "2:open"]
    expect(f"{LISTED_PATH}:held")  # the takeover: held still, in the newer page's session
    fake.unplug(WALLET_PATH)
    assert browser.wait_for_text("sockets", lambda text: "2:close" in text).endswith(" 2:close(1000,wallet unplugged)")
    expect("none")

    third_closed = plug_and_open("none", 3)
    assert fake.wait_for_blocked_read(WALLET_PATH)  # the page's PING waits for its answer
    fake.fail_reads(WALLET_PATH)
    assert third_closed().endswith(" 3:close(1000,wallet failed)")
    expect(f"{LISTED_PATH}:free")
    assert browser.text("stream") == "open"


def test_with_port_0_the_status_page_asks_the_port_the_system_chose(browser, start_bridge):
    bridge = start_bridge(args=["--port", "0"], wait=False)
    bridge.wait_for_log("listening on http://127.0.0.1:")
    port = int(bridge.stdout().splitlines()[-1].rsplit(":", 1)[1])
    browser.open(f"http://127.0.0.1:{port}/")
    assert browser.wait_for_text("api", lambda text: text != "") == "api version = 1.5.0"


@pytest.mark.parametrize("answer", ["granted", "denied"])
def test_the_event_stream_is_gated_as_fetch_is(browser, pages, bridge, answer):
    browser.set_local_network(pages.origin(ALLOWED_SITE), answer)
    browser.open(f"{pages.url(ALLOWED_SITE, 'events.html')}?{urlencode({'bridge': f'127.0.0.1:{bridge.port}'})}")
    gated = answer == "denied" and browser.name != "webkit"  # WebKit has no local-network check
    stream = browser.wait_for_text("stream", lambda text: text != "")
    assert stream.split(" ")[0] == ("error" if gated else "open")
    assert browser.wait_for_text("events", lambda text: gated or text != "") == ("" if gated else f"{LISTED_PATH}:free")
    assert bridge.stderr_settled().count("Client connected") == (0 if gated else 1), bridge.stderr()
