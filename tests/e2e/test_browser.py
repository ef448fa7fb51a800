"""A real browser against the real bridge: headless Chromium, driven through chromedriver,
loads the status page and the wallet page of tests/browser from made-up site names, so
that the bridge sees exactly the Origin and Host headers that pages of real sites send.
The wallet is the fake hidapi, preloaded into the bridge, answering every packet with
itself.

Name resolution: --host-resolver-rules maps app.korvel.example (a subdomain of the
company domain, allowed) and evil.example (not allowed) to 127.0.0.1, so one local page
server plays both sites, and the bridge's own port can be reached under a foreign name,
as after DNS rebinding.

Local Network Access: Chromium lets a public page reach loopback addresses only with the
user's permission, which it asks for in a prompt. Nothing of that is switched off here;
the pages get the treatment of a real site instead:
- --ip-address-space-overrides declares the page server public, as a real site is
  (judged by its address, 127.0.0.1, it would count as loopback and skip the check);
- --unsafely-treat-insecure-origin-as-secure makes the two http sites secure contexts,
  as real https sites are, since only those may be granted the permission;
- the test grants the permission over the DevTools protocol, where the user would answer
  the prompt. The foreign site is granted it too: the user may well click "allow", and
  the bridge must refuse the page all the same.
"""
import json
import os
import shutil
import tempfile
import threading
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlencode

import pytest
from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PAGES_DIR = Path(__file__).resolve().parent.parent / "browser"
# The virtual wallet of scripts/virtual-wallet.sh, under a path that needs encoding.
WALLET_PATH = "virtual/korvel02:1"
LISTED_PATH = "virtual%2Fkorvel02%3A1"
ALLOWED_SITE = "app.korvel.example"
FOREIGN_SITE = "evil.example"

# U2F HID PING on channel 01020304 with payload CA FE 00 01, as the wallet page sends it;
# the wallet answers a PING with the same payload, and the bridge puts the page's channel back.
PING = "01020304" "81" "0004" "cafe0001"


def chromium_binary():
    return os.environ.get("KORVEL_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


def chromedriver_binary():
    return os.environ.get("KORVEL_CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"


class QuietPageHandler(SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


@pytest.fixture(scope="module")
def page_port():
    """Serves tests/browser on 127.0.0.1; its port, under either site name."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(QuietPageHandler, directory=str(PAGES_DIR)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture(scope="module")
def browser(page_port):
    sites = [f"http://{site}:{page_port}" for site in (ALLOWED_SITE, FOREIGN_SITE)]
    profile = tempfile.TemporaryDirectory(prefix="korvel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium_binary()
    for flag in (
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        # No traffic of the browser's own (updates, sync, safe browsing lists, QUIC probes)
        # beside what the pages ask for.
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--no-proxy-server",  # whatever proxy the environment names, pages talk to 127.0.0.1 directly
        f"--user-data-dir={profile.name}",
        f"--host-resolver-rules=MAP {ALLOWED_SITE} 127.0.0.1, MAP {FOREIGN_SITE} 127.0.0.1",
        f"--ip-address-space-overrides=127.0.0.1:{page_port}=public",
        f"--unsafely-treat-insecure-origin-as-secure={','.join(sites)}",
    ):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # as root Chromium starts only without its sandbox
    try:
        driver = webdriver.Chrome(service=Service(executable_path=chromedriver_binary()), options=options)
    except (WebDriverException, OSError) as error:
        profile.cleanup()
        pytest.fail(f"Chromium could not start (browser {chromium_binary()}, driver {chromedriver_binary()}; "
                    f"set KORVEL_CHROMIUM / KORVEL_CHROMEDRIVER): {getattr(error, 'msg', None) or error}",
                    pytrace=False)
    yield driver
    driver.quit()
    profile.cleanup()


@pytest.fixture
def bridge(start_bridge):
    bridge = start_bridge(env={"KORVEL_FAKE_HIDAPI_DEVICES": f"{WALLET_PATH}=u2f",
                               "KORVEL_LOG": "info,korvel_bridge::web=debug"},
                          preload_fake=True)
    yield bridge
    # Sanitizer builds report a fault on standard error, and may carry on after it.
    assert not any(report in bridge.stderr() for report in ("Sanitizer", "runtime error:")), bridge.stderr()


def allow_local_network(driver, site_origin):
    """What the user does by answering the browser's Local Network Access prompt."""
    driver.execute_cdp_cmd("Browser.grantPermissions",
                           {"origin": site_origin, "permissions": ["loopbackNetwork"]})


def console_messages(driver):
    """The browser's console messages since the last call (reading the log empties it)."""
    return "\n".join(entry["message"] for entry in driver.get_log("browser"))


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_for_text(driver, element_id, condition, timeout=10):
    """The text of the element once condition(text) holds; fails showing the page and
    the browser's console."""
    try:
        WebDriverWait(driver, timeout).until(lambda d: condition(text_of(d, element_id)))
    except TimeoutException:
        pytest.fail(f"#{element_id} never matched; it reads {text_of(driver, element_id)!r}; "
                    f"page:\n{driver.find_element(By.TAG_NAME, 'body').text}\n"
                    f"console:\n{console_messages(driver)}")
    return text_of(driver, element_id)


def open_wallet_page(driver, page_port, bridge, site, user_allows_now=True, **params):
    """Opens the wallet page of `site` in the current tab; `params` go into its query.
    `user_allows_now`: the user answers the Local Network Access prompt with "allow"."""
    site_origin = f"http://{site}:{page_port}"
    if user_allows_now:
        allow_local_network(driver, site_origin)
    console_messages(driver)
    driver.get(f"{site_origin}/wallet.html?{urlencode({'bridge': f'127.0.0.1:{bridge.port}', **params})}")


def test_status_page_shows_the_api_version_once_its_script_ran(browser, bridge):
    browser.get(bridge.url + "/")
    try:
        api = wait_for_text(browser, "api", lambda text: text != "")
    finally:  # kept whether the script ran or not: it shows what the user would see
        artifacts = Path(os.environ.get("KORVEL_ARTIFACTS", tempfile.gettempdir()))
        artifacts.mkdir(parents=True, exist_ok=True)
        browser.save_screenshot(str(artifacts / "status-page.png"))
    assert api == "api version = 1.5.0"
    assert "KorvelBridge v1.5.0" in browser.find_element(By.TAG_NAME, "pre").text


def test_without_the_users_permission_the_browser_keeps_a_site_from_the_bridge(browser, page_port, bridge):
    # Shows that the pages here are treated as public ones, so the other tests go through
    # the browser's check as real sites do.
    browser.execute_cdp_cmd("Browser.resetPermissions", {})
    open_wallet_page(browser, page_port, bridge, ALLOWED_SITE, user_allows_now=False, path=LISTED_PATH)
    assert wait_for_text(browser, "socket", lambda text: "close" in text) == "error close(1006)"
    assert text_of(browser, "devices").startswith("error: TypeError")
    assert "ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS" in console_messages(browser)
    assert "Client connected" not in bridge.stderr()


def test_page_of_an_allowed_site_lists_the_wallet_and_exchanges_with_it(browser, page_port, bridge):
    open_wallet_page(browser, page_port, bridge, ALLOWED_SITE)
    answer = wait_for_text(browser, "answer", lambda text: text != "")
    status, _, body = text_of(browser, "devices").partition(" ")
    assert (status, json.loads(body)) == ("200", {"devices": [{"path": LISTED_PATH, "product": "Korvel02"}]})
    assert text_of(browser, "sent") == PING
    assert answer == PING
    assert text_of(browser, "socket") == "open message"
    # The browser sent the page's real origin, and the guard let it through.
    assert f"Origin: http://{ALLOWED_SITE}:{page_port}" in bridge.stderr()


def test_page_of_a_foreign_site_can_neither_list_nor_open_the_wallet(browser, page_port, bridge):
    open_wallet_page(browser, page_port, bridge, FOREIGN_SITE, path=LISTED_PATH)
    socket = wait_for_text(browser, "socket", lambda text: "close" in text)
    # The refusal carries "Access-Control-Allow-Origin: *", so the page can read it.
    assert text_of(browser, "devices") == "403 Not allowed"
    assert "open" not in socket and socket.startswith("error close(")
    assert "Error during WebSocket handshake: Unexpected response code: 403" in console_messages(browser)
    assert text_of(browser, "answer") == ""
    # Both requests reached the bridge and were refused there, not by the browser.
    refusal = f"Not whitelisted origin tried to connect: {FOREIGN_SITE}"
    assert bridge.stderr().count(refusal) == 2, bridge.stderr()


def fetch_from_page(driver, url):
    """Status and body of a fetch made by the current document's own script."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then(async (r) => done([r.status, await r.text()]),"
        "                         (e) => done([0, String(e)]));", url)


def socket_from_page(driver, url):
    """The events of a WebSocket that the current document's script opens."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; const events = [];"
        "const ws = new WebSocket(arguments[0]);"
        "ws.onopen = () => events.push('open'); ws.onerror = () => events.push('error');"
        "ws.onclose = () => { events.push('close'); done(events.join(' ')); };", url)


def test_rebound_name_gets_not_allowed_for_every_request(browser, bridge):
    # The bridge's own port under a foreign name: the browser sends Host: evil.example:PORT.
    site = f"http://{FOREIGN_SITE}:{bridge.port}"
    for path in ("/", "/api/info", "/api/v1/devices"):
        browser.get(site + path)
        assert browser.find_element(By.TAG_NAME, "body").text == "Not allowed", path
    # The document's own script sends the same Host, and gets the same answer.
    assert fetch_from_page(browser, site + "/api/v1/devices") == [403, "Not allowed"]
    assert fetch_from_page(browser, site + "/api/info") == [403, "Not allowed"]
    console_messages(browser)
    assert socket_from_page(browser, f"ws://{FOREIGN_SITE}:{bridge.port}/api/v1/socket/{LISTED_PATH}") \
        == "error close"
    assert "Error during WebSocket handshake: Unexpected response code: 403" in console_messages(browser)
    assert "Server tried to be accessed through non-supported host" in bridge.stderr()
    assert "Origin:" not in bridge.stderr()  # the Host guard refused before any origin check


def test_second_tab_takes_the_wallet_over(browser, page_port, bridge):
    first = browser.current_window_handle
    open_wallet_page(browser, page_port, bridge, ALLOWED_SITE)
    wait_for_text(browser, "socket", lambda text: text == "open message")

    browser.switch_to.new_window("tab")
    try:
        # The user allowed this site in the first tab; the browser does not ask again.
        open_wallet_page(browser, page_port, bridge, ALLOWED_SITE, user_allows_now=False)
        assert wait_for_text(browser, "answer", lambda text: text != "") == PING
        assert text_of(browser, "socket") == "open message"

        browser.switch_to.window(first)
        closed = wait_for_text(browser, "socket", lambda text: "close" in text)
        assert closed == "open message close(1000)"
    finally:
        for handle in browser.window_handles:
            if handle != first:
                browser.switch_to.window(handle)
                browser.close()
        browser.switch_to.window(first)
