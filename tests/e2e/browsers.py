"""Real browsers for the e2e tests: headless Chromium, WebKitGTK and Firefox ESR, each
opening the pages of tests/browser from made-up site names and reading what the page
recorded, through one small interface (`Browser`).

    with serve_pages(SITES) as pages, start_browser("firefox", pages) as browser:
        browser.open(pages.url(ALLOWED_SITE, "wallet.html"))
        browser.wait_for_text("socket", lambda text: "close" in text)

How each one is driven, from Debian 12's packages only:
- Chromium: chromedriver (Selenium). --host-resolver-rules maps the site names to
  127.0.0.1.
- WebKitGTK: WebKitWebDriver (Selenium) and its MiniBrowser, in an Xvfb display of its
  own (this MiniBrowser has no headless mode). WebKit cannot map names to addresses, so
  it goes through `SiteProxy`, a proxy that sends every request to 127.0.0.1 on the port
  the URL names: the servers see the very Host and Origin headers that the names give.
- Firefox: its own WebDriver BiDi endpoint (--remote-debugging-port) through `Bidi`, a
  small client on python3-websockets, as Debian has no geckodriver;
  network.dns.localDomains maps the site names to loopback.

Local Network Access: Chromium and Firefox let a public page reach loopback addresses only
with the user's permission. The pages here get the treatment of a real site: the page
server is declared public (judged by its address it would count as loopback and skip the
check), its http sites count as secure contexts as real https sites do, and the tests
grant the permission where the user would answer the prompt. An answer is in force before
the test goes on: a page of the site reads it back, and a request from that page to a
loopback server of its own (`Pages.probe`, not declared public) is let through or blocked
as the answer says. WebKit has no such check.
"""
import asyncio
import base64
import itertools
import json
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import sysconfig
import tempfile
import threading
import time
from contextlib import ExitStack, contextmanager
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import websockets
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service as ChromeService
from selenium.webdriver.webkitgtk.service import Service as WebKitService

from conftest import end_process
from standin import relay

PAGES_DIR = Path(__file__).resolve().parent.parent / "browser"
BROWSERS = ("chromium", "webkit", "firefox")
START_TIMEOUT = 30


# The programs that each browser needs: {the variable that names one: its default}.
PROGRAMS = {
    "chromium": {"KORVEL_CHROMIUM": "chromium", "KORVEL_CHROMEDRIVER": "chromedriver"},
    "webkit": {"KORVEL_MINIBROWSER": f"/usr/lib/{sysconfig.get_config_var('MULTIARCH')}/webkit2gtk-4.1/MiniBrowser",
               "KORVEL_WEBKITDRIVER": "WebKitWebDriver", "KORVEL_XVFB": "Xvfb"},
    "firefox": {"KORVEL_FIREFOX": "firefox-esr"},
}


def as_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


# --- the pages ----------------------------------------------------------------------------


class _QuietPageHandler(SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class Pages:
    """tests/browser (or another folder) served on 127.0.0.1 over http and over https (a
    certificate of its own for every site name, which the browsers are told to accept), and
    over http once more, where `probe` is a loopback address for pages to reach. `blank` is
    the path of tests/browser/blank.html in the folder."""

    def __init__(self, sites, http_port, https_port, probe_port, blank):
        self.sites = sites
        self.http_port = http_port
        self.https_port = https_port
        self.blank = blank
        self.probe = f"http://127.0.0.1:{probe_port}/{blank}"

    def origin(self, site, secure=False):
        return f"https://{site}:{self.https_port}" if secure else f"http://{site}:{self.http_port}"

    def url(self, site, page, secure=False):
        return f"{self.origin(site, secure)}/{page}"

    @property
    def ports(self):
        return (self.http_port, self.https_port)


def _certificate(workdir, sites):
    """A self-signed certificate for the site names: (certificate file, key file)."""
    cert, key = Path(workdir) / "pages.crt", Path(workdir) / "pages.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", str(key), "-out", str(cert), "-subj", f"/CN={sites[0]}",
                    "-addext", "subjectAltName=" + ",".join(f"DNS:{site}" for site in sites)],
                   check=True, capture_output=True)
    return cert, key


@contextmanager
def serve_pages(sites, directory=PAGES_DIR):
    with tempfile.TemporaryDirectory(prefix="korvel-pages-") as workdir:
        handler = partial(_QuietPageHandler, directory=str(directory))
        plain = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        secure = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        probe = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*_certificate(workdir, sites))
        # Handshakes happen in the connection's own thread: a browser's preconnected socket
        # that never speaks must not hold up the others.
        secure.socket = tls.wrap_socket(secure.socket, server_side=True, do_handshake_on_connect=False)
        servers = (plain, secure, probe)
        threads = [threading.Thread(target=server.serve_forever, daemon=True) for server in servers]
        for thread in threads:
            thread.start()
        try:
            blank = (PAGES_DIR / "blank.html").resolve().relative_to(Path(directory).resolve()).as_posix()
            yield Pages(sites, plain.server_address[1], secure.server_address[1], probe.server_address[1], blank)
        finally:
            for server in servers:
                server.shutdown()
                server.server_close()
            for thread in threads:
                thread.join()


# --- the common interface -------------------------------------------------------------------


# Resolves once the Local Network Access permission of the document's origin reads the state
# given: at once, or at the permission's next change to it.
_PERMISSION_READS = """
const [state, done] = arguments;
navigator.permissions.query({name: "loopback-network"}).then((status) => {
  if (status.state === state) return done(state);
  status.onchange = () => { if (status.state === state) done(state); };
}, (error) => done(`error: ${error}`));
"""
# Whether a request of the document to a loopback address gets through: a response, opaque as
# it comes from another origin, or a TypeError where the browser blocked it.
_LOOPBACK_REACHED = """
const [url, done] = arguments;
fetch(url, {mode: "no-cors", cache: "no-store"}).then(() => done("granted"), () => done("denied"));
"""
# A request blocked while the answer applied an instant ago is asked again at most this often.
_PROBES = 100


class Browser:
    """One browser with one or more tabs; every call works on the current tab."""

    name = None
    pages = None  # the Pages it was started for
    asks_local_network = False  # whether it asks the user before a page reaches loopback
    # The console's line for a request to loopback refused in spite of the user's "allow".
    refused_loopback_despite_answer = None

    def open(self, url):
        """Loads `url` in the current tab and returns once it has loaded."""
        raise NotImplementedError

    def text(self, element_id):
        """The text of the element with that id in the current document ("" if none)."""
        return self.run("const e = document.getElementById(arguments[0]); return e ? e.textContent : '';",
                        element_id)

    def body_text(self):
        return self.run("return document.body ? document.body.innerText.trim() : '';")

    def run(self, script, *args):
        """Runs `script` (a function body, with `arguments`) in the current document: its
        return value, which must be JSON."""
        return self.run_async(f"arguments[arguments.length - 1]((() => {{ {script} }}).apply(null, "
                              f"Array.prototype.slice.call(arguments, 0, -1)));", *args)

    def run_async(self, script, *args):
        """Runs `script` with `arguments` and a last argument, the callback that it calls
        with its JSON result."""
        raise NotImplementedError

    def new_tab(self):
        """Opens a tab and makes it the current one: its handle."""
        raise NotImplementedError

    def switch_to(self, tab):
        raise NotImplementedError

    def close_tab(self, tab):
        """Closes a tab other than the current one."""
        raise NotImplementedError

    @property
    def current_tab(self):
        raise NotImplementedError

    def set_local_network(self, origin, state):
        """The user's answer to the Local Network Access prompt for `origin`, as a
        permission state: "granted" (allow), "denied" (block) or "prompt" (not asked yet).
        Returns once the answer is in force: a page of `origin`, which the current tab is left
        on, reads it back, and (but for "prompt", where Firefox would wait for the user) its
        request to `Pages.probe` gets through or is blocked as the answer says. WebKit asks
        nothing of the kind."""
        if self.asks_local_network:
            self._answer_local_network(origin, state)
            self.check_local_network(origin, state)

    def check_local_network(self, origin, state):
        """Returns once the answer `state` to the Local Network Access prompt for `origin` is in
        force in the current tab, as set_local_network checks it; at once where the browser
        asks nothing."""
        if not self.asks_local_network:
            return
        self.open(f"{origin}/{self.pages.blank}")
        read = self.run_async(_PERMISSION_READS, state)
        assert read == state, f"{self.name}: the local network permission of {origin} reads {read}, not {state}"
        if state == "prompt":
            return
        for _ in range(_PROBES):
            if (reached := self.run_async(_LOOPBACK_REACHED, self.pages.probe)) == state:
                return
        pytest.fail(f"{self.name}: requests from {origin} to a loopback address are {reached} although its "
                    f"local network permission reads {state}; console:\n{self.console()}", pytrace=False)

    def _answer_local_network(self, origin, state):
        """Sets the permission."""
        raise NotImplementedError

    def console(self):
        """The console's messages since the last call, one a line; None where the browser's
        driver cannot read them."""
        return None

    def screenshot(self, path):
        raise NotImplementedError

    def wait_for_text(self, element_id, condition, timeout=10):
        """The text of the element once condition(text) holds; fails showing the page and
        the console."""
        deadline = time.monotonic() + timeout
        while not condition(text := self.text(element_id)):
            if time.monotonic() > deadline:
                pytest.fail(f"{self.name}: #{element_id} never matched; it reads {text!r}; page:\n"
                            f"{self.body_text()}\nconsole:\n{self.console()}", pytrace=False)
            time.sleep(0.05)
        return text


class _SeleniumBrowser(Browser):
    def __init__(self, driver):
        self.driver = driver

    def open(self, url):
        self.driver.get(url)

    def run_async(self, script, *args):
        return self.driver.execute_async_script(script, *args)

    def new_tab(self):
        self.driver.switch_to.new_window("tab")
        return self.driver.current_window_handle

    def switch_to(self, tab):
        self.driver.switch_to.window(tab)

    def close_tab(self, tab):
        current = self.driver.current_window_handle
        self.driver.switch_to.window(tab)
        self.driver.close()
        self.driver.switch_to.window(current)

    @property
    def current_tab(self):
        return self.driver.current_window_handle

    def screenshot(self, path):
        self.driver.save_screenshot(str(path))


# --- Chromium -----------------------------------------------------------------------------


class Chromium(_SeleniumBrowser):
    name = "chromium"
    asks_local_network = True
    refused_loopback_despite_answer = "Permission was denied for this request to access the `loopback` address space"

    def _answer_local_network(self, origin, state):
        self.driver.execute_cdp_cmd("Browser.setPermission", {"origin": origin, "setting": state,
                                                              "permission": {"name": "loopback-network"}})

    def console(self):
        return "\n".join(entry["message"] for entry in self.driver.get_log("browser"))


@contextmanager
def _chromium(pages, workdir, programs):
    options = webdriver.ChromeOptions()
    options.binary_location = programs["KORVEL_CHROMIUM"]
    options.set_capability("acceptInsecureCerts", True)
    rules = ", ".join(f"MAP {site} 127.0.0.1" for site in pages.sites)
    public = ",".join(f"127.0.0.1:{port}=public" for port in pages.ports)
    secure = ",".join(pages.origin(site) for site in pages.sites)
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
        f"--user-data-dir={workdir}",
        f"--host-resolver-rules={rules}",
        f"--ip-address-space-overrides={public}",
        f"--unsafely-treat-insecure-origin-as-secure={secure}",
    ):
        options.add_argument(flag)
    if as_root():
        options.add_argument("--no-sandbox")  # as root Chromium starts only without its sandbox
    driver = webdriver.Chrome(service=ChromeService(executable_path=programs["KORVEL_CHROMEDRIVER"]), options=options)
    try:
        yield Chromium(driver)
    finally:
        driver.quit()


# --- WebKitGTK ----------------------------------------------------------------------------


class SiteProxy(socketserver.ThreadingTCPServer):
    """A SOCKS5 proxy on 127.0.0.1 that takes every host name for 127.0.0.1: each
    connection goes to 127.0.0.1 on the port that the browser asked for, so the servers
    see the very Host and Origin headers that the names give (RFC 1928, CONNECT without
    authentication only)."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), self._Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.server_address[1]}"

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join()

    class _Handler(socketserver.BaseRequestHandler):
        ADDRESS_LENGTHS = {1: 4, 4: 16}  # IPv4, IPv6; 3 is a name with a length byte

        def handle(self):
            client = self.request
            client.settimeout(30)
            try:
                version, methods = self._read(client, 2)
                if version != 5 or 0 not in self._read(client, methods):
                    client.sendall(b"\x05\xff")
                    return
                client.sendall(b"\x05\x00")
                _, command, _, address_type = self._read(client, 4)
                length = self.ADDRESS_LENGTHS.get(address_type) or self._read(client, 1)[0]
                self._read(client, length)
                port = int.from_bytes(self._read(client, 2), "big")
                if command != 1:
                    client.sendall(b"\x05\x07\x00\x01" + bytes(6))
                    return
                upstream = socket.create_connection(("127.0.0.1", port), timeout=30)
            except ConnectionRefusedError:
                client.sendall(b"\x05\x05\x00\x01" + bytes(6))
                return
            except OSError:
                return
            with upstream:
                client.sendall(b"\x05\x00\x00\x01" + bytes(6))
                client.settimeout(None)
                upstream.settimeout(None)
                relay(client, upstream)

        @staticmethod
        def _read(sock, count):
            data = b""
            while len(data) < count:
                chunk = sock.recv(count - len(data))
                if not chunk:
                    raise ConnectionError("the browser left the SOCKS handshake")
                data += chunk
            return data


class _Xvfb:
    """An X display of its own, on a display number the server chooses."""

    def __init__(self, program):
        read, write = os.pipe()
        self.proc = subprocess.Popen([program, "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                                      "1280x800x24"], pass_fds=(write,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as announced:
            number = announced.readline().strip()
        if not number:
            self.close()
            raise OSError(f"{program} announced no display (exit status {self.proc.poll()})")
        self.display = f":{number}"

    def close(self):
        end_process(self.proc)


class WebKit(_SeleniumBrowser):
    name = "webkit"


@contextmanager
def _webkit(pages, workdir, programs):
    with ExitStack() as stack:
        xvfb = _Xvfb(programs["KORVEL_XVFB"])
        stack.callback(xvfb.close)
        proxy = SiteProxy()
        stack.callback(proxy.close)
        # The driver starts the browser with its own environment: the display, and X even
        # where the session has Wayland.
        env = {name: value for name, value in os.environ.items() if name != "WAYLAND_DISPLAY"}
        service = WebKitService(executable_path=programs["KORVEL_WEBKITDRIVER"],
                                log_path=os.path.join(workdir, "webkitwebdriver.log"),
                                env={**env, "DISPLAY": xvfb.display, "GDK_BACKEND": "x11"})
        service.start()
        stack.callback(service.stop)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = programs["KORVEL_MINIBROWSER"]
        options.set_capability("acceptInsecureCerts", True)
        for flag in ("--automation", f"--proxy=socks5://{proxy.address}"):
            options.add_argument(flag)
        driver = webdriver.Remote(command_executor=service.service_url, options=options)
        stack.callback(driver.quit)
        yield WebKit(driver)


# --- Firefox ------------------------------------------------------------------------------


class BidiError(RuntimeError):
    pass


class Bidi:
    """A WebDriver BiDi session over one WebSocket, used from synchronous code: the socket
    lives on an event loop in a thread of its own."""

    def __init__(self, url, timeout=START_TIMEOUT):
        self.timeout = timeout
        self.events = []  # (method, params) of every event, in order
        self._ids = itertools.count(1)
        self._waiting = {}
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._socket = self._call(self._connect(url))
        self._reader = asyncio.run_coroutine_threadsafe(self._read(), self._loop)

    async def _connect(self, url):
        return await websockets.connect(url, max_size=None, open_timeout=self.timeout)

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(self.timeout + 5)

    async def _read(self):
        try:
            async for text in self._socket:
                message = json.loads(text)
                if message.get("id") in self._waiting:
                    self._waiting.pop(message["id"]).set_result(message)
                elif message.get("type") == "event":
                    self.events.append((message["method"], message["params"]))
        finally:
            for answer in self._waiting.values():
                answer.set_exception(BidiError("the browser closed its WebDriver BiDi socket"))

    async def _command(self, method, params):
        command_id = next(self._ids)
        answer = self._loop.create_future()
        self._waiting[command_id] = answer
        try:
            await self._socket.send(json.dumps({"id": command_id, "method": method, "params": params}))
            return await asyncio.wait_for(answer, self.timeout)
        finally:
            # A command that timed out has no waiter: a late reply to it is dropped.
            self._waiting.pop(command_id, None)

    def command(self, method, **params):
        """Sends a command and returns its result; raises BidiError for an error reply."""
        reply = self._call(self._command(method, params))
        if reply.get("type") == "error":
            raise BidiError(f"{method}: {reply.get('error')}: {reply.get('message')}")
        return reply["result"]

    def close(self):
        try:
            self._call(self._socket.close())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
            self._loop.close()


class Firefox(Browser):
    name = "firefox"
    asks_local_network = True

    def __init__(self, bidi):
        self.bidi = bidi
        bidi.command("session.subscribe", events=["log.entryAdded"])
        self._tab = bidi.command("browsingContext.getTree")["contexts"][0]["context"]
        self._console_seen = 0

    def open(self, url):
        self.bidi.command("browsingContext.navigate", context=self._tab, url=url, wait="complete")

    def run_async(self, script, *args):
        # The result travels as JSON text, which needs no decoding of BiDi's remote values.
        function = ("function(...args) { return new Promise((done) => { (function() { " + script + " })"
                    ".apply(this, [...args, (value) => done(JSON.stringify(value === undefined ? null : value))]);"
                    " }); }")
        reply = self.bidi.command("script.callFunction", functionDeclaration=function, awaitPromise=True,
                                  target={"context": self._tab},
                                  arguments=[{"type": "string", "value": arg} for arg in args])
        if reply["type"] == "exception":
            raise BidiError(f"script threw: {reply['exceptionDetails'].get('text')}")
        return json.loads(reply["result"]["value"])

    def new_tab(self):
        self._tab = self.bidi.command("browsingContext.create", type="tab")["context"]
        return self._tab

    def switch_to(self, tab):
        self.bidi.command("browsingContext.activate", context=tab)
        self._tab = tab

    def close_tab(self, tab):
        self.bidi.command("browsingContext.close", context=tab)

    @property
    def current_tab(self):
        return self._tab

    def _answer_local_network(self, origin, state):
        self.bidi.command("permissions.setPermission", descriptor={"name": "loopback-network"}, state=state,
                          origin=origin)

    def console(self):
        entries = [params.get("text") or "" for method, params in self.bidi.events[self._console_seen:]
                   if method == "log.entryAdded"]
        self._console_seen = len(self.bidi.events)
        return "\n".join(entries)

    def screenshot(self, path):
        data = self.bidi.command("browsingContext.captureScreenshot", context=self._tab)["data"]
        Path(path).write_bytes(base64.b64decode(data))

    def close(self):
        try:
            self.bidi.command("browser.close")
        except (BidiError, websockets.ConnectionClosed):
            pass  # it closed its end first


def _firefox_prefs(pages):
    public = ",".join(f"127.0.0.1:{port}" for port in pages.ports)
    return {
        "network.dns.localDomains": ",".join(pages.sites),
        "network.lna.address_space.public.override": public,
        "dom.securecontext.allowlist": ",".join(pages.sites),
        "network.proxy.type": 0,  # whatever proxy the environment names, pages talk to 127.0.0.1 directly
        # No traffic of the browser's own beside what the pages ask for.
        "app.update.disabledForTesting": True,
        "browser.safebrowsing.update.enabled": False,
        "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False,
        "services.settings.server": "data:,",
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore",
        "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.server": "",
    }


def _bidi_port(profile, proc, log_path):
    """The port of Firefox's WebDriver BiDi endpoint, once it has written it into the profile."""
    announced = profile / "WebDriverBiDiServer.json"
    deadline = time.monotonic() + START_TIMEOUT
    while not announced.exists() or not announced.read_text().strip().endswith("}"):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise OSError(f"Firefox announced no WebDriver BiDi port (exit status {proc.poll()}): "
                          f"{log_path.read_text(errors='replace')[-2000:]}")
        time.sleep(0.05)
    return json.loads(announced.read_text())["ws_port"]


def _end(proc, grace=5):
    """Gives a process that was asked to quit `grace` seconds, then kills it."""
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@contextmanager
def _firefox(pages, workdir, programs):
    profile = Path(workdir) / "profile"
    profile.mkdir()
    (profile / "user.js").write_text("".join(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n"
                                             for name, value in _firefox_prefs(pages).items()))
    log_path = Path(workdir) / "firefox.log"
    with ExitStack() as stack:
        log = stack.enter_context(open(log_path, "wb"))
        proc = subprocess.Popen([programs["KORVEL_FIREFOX"], "--headless", "--no-remote", "--profile", str(profile),
                                 "--remote-debugging-port", "0", "about:blank"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        stack.callback(_end, proc)
        bidi = Bidi(f"ws://127.0.0.1:{_bidi_port(profile, proc, log_path)}/session")
        stack.callback(bidi.close)
        bidi.command("session.new", capabilities={"alwaysMatch": {"acceptInsecureCerts": True}})
        browser = Firefox(bidi)
        stack.callback(browser.close)
        yield browser


# --- starting one ---------------------------------------------------------------------------


@contextmanager
def start_browser(name, pages):
    """Browser `name` (one of BROWSERS), ready to open `pages`; skips the test when the
    browser is not installed, fails it when the browser is there but does not start."""
    programs = {variable: shutil.which(os.environ.get(variable) or default)
                for variable, default in PROGRAMS[name].items()}
    missing = [variable for variable, program in programs.items() if not program]
    if missing:
        pytest.skip(f"{name} is not installed (or set {', '.join(missing)} to its programs)")
    start = {"chromium": _chromium, "webkit": _webkit, "firefox": _firefox}[name]
    with tempfile.TemporaryDirectory(prefix=f"korvel-{name}-") as workdir, ExitStack() as stack:
        failure = None
        try:
            browser = stack.enter_context(start(pages, workdir, programs))
        except (WebDriverException, BidiError, OSError, TimeoutError) as error:
            failure = f"{name} could not start ({programs}): {getattr(error, 'msg', None) or error}"
        if failure:
            pytest.fail(failure, pytrace=False)
        browser.pages = pages
        yield browser
