"""Fixtures that start the real korvel-bridge binary for a test."""
import os
import re
import resource
import socket
import subprocess
import tempfile
import time
from contextlib import contextmanager

import pytest

BRIDGE_BIN = os.environ.get("KORVEL_BRIDGE_BIN")
FAKE_HIDAPI_LIB = os.environ.get("KORVEL_FAKE_HIDAPI_LIB")
# What a sanitizer build writes to standard error when it finds a fault.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:")
# The hidapi backends the fake plays: tests that depend on how the backends differ run with
# each, by `pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)`.
PERSONALITIES = ("hidraw", "macos")
# The loopback address of the requests that mark a place in a bridge's log.
MARKER = "127.0.0.77"


def rss_kib(pid):
    """A process's resident memory."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def descriptors(pid):
    """How many descriptors a process has open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def end_process(proc, timeout=10):
    """Asks a process to end, and kills it if it has not within `timeout` seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# The line a bridge prints on standard output once it listens, where a port of the system's
# choosing is named.
LISTENING = re.compile(r"^listening on http://127\.0\.0\.1:(\d+)$", re.MULTILINE)
# How long a bridge may take to start listening: a deadline for a start that went wrong, far
# above what a start takes on a loaded machine.
START_TIMEOUT = 30.0


@contextmanager
def held_port():
    """A port of the system's choosing, bound (not listening) for as long as the block runs, so
    that no other program is given it: a bridge told to use it binds it beside this socket, as
    both allow the address's reuse, and the block lets it go once the bridge has it."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def wait_listening(port, proc, timeout=START_TIMEOUT):
    """Waits until a process accepts connections on a port it was told to use."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"bridge exited early with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("bridge did not start listening")


class Bridge:
    """One running korvel-bridge; its standard output and error go to files (standard error
    to the descriptor `stderr` instead, when one is given). Without `port` and `args` it runs
    on a port of the system's choosing, which it names. With `limit`, it starts with that
    limit on open descriptors, soft and hard, so that it cannot raise it."""

    def __init__(self, port=None, env=None, args=None, preload_fake=False, wait=True, stderr=None, limit=None):
        if not BRIDGE_BIN:
            pytest.skip("KORVEL_BRIDGE_BIN is not set (run through ctest)")
        self._port = port
        self.dir = tempfile.TemporaryDirectory(prefix="korvel-e2e-")
        self.stdout_path = os.path.join(self.dir.name, "stdout")
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        full_env = dict(os.environ)
        full_env.pop("KORVEL_LOG", None)
        if preload_fake:
            full_env["LD_PRELOAD"] = FAKE_HIDAPI_LIB
            if "address" in os.environ.get("KORVEL_SANITIZE", ""):
                # The preloaded fake comes before the sanitizer runtime in load order.
                full_env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + full_env.get("ASAN_OPTIONS", "")
        full_env.update(env or {})
        self.args = [BRIDGE_BIN, "--port", str(port or 0)] if args is None else [BRIDGE_BIN, *args]
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        limited = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))) if limit else None
        self.proc = subprocess.Popen(self.args, stdout=self._out, stderr=self._err if stderr is None else stderr,
                                     stdin=subprocess.DEVNULL, env=full_env, preexec_fn=limited)
        if wait:
            self.wait_listening()

    def wait_listening(self):
        """Returns once the bridge accepts connections."""
        if self._port:
            wait_listening(self._port, self.proc)
        else:
            self._port = self._named_port()

    def _named_port(self):
        """The port on the bridge's address line, printed once it listens."""
        deadline = time.monotonic() + START_TIMEOUT
        while not (named := LISTENING.search(self.stdout())):
            if self.proc.poll() is not None:
                raise RuntimeError(f"bridge exited early with {self.proc.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError("bridge did not start listening")
            time.sleep(0.02)
        return int(named[1])

    @property
    def port(self):
        """The port the bridge listens on; a port of the system's choosing once the bridge
        has named it."""
        if not self._port:
            self.wait_listening()
        return self._port

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr_settled(self, timeout=10.0):
        """Standard error once every record logged before the call is in it. Records are
        written in order by a thread of their own, so they may come after the reply they went
        with: a request of its own from MARKER is made, and the log is returned up to that
        request's first record. The bridge must log its web records at info or debug."""
        start = len(self.stderr())
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(MARKER, 0)) as s:
            mark = f" {MARKER}:{s.getsockname()[1]}\n"
            s.sendall(b"GET /api/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            while s.recv(4096):
                pass
        deadline = time.monotonic() + timeout
        while (at := (log := self.stderr()).find(mark, start)) < 0:
            assert time.monotonic() < deadline, f"the marking request was not logged; stderr was:\n{log}"
            time.sleep(0.02)
        return log[:log.rfind("\n", 0, at) + 1]

    def wait_for_output(self, text, timeout=10.0):
        """Waits until standard output holds `text`."""
        deadline = time.monotonic() + timeout
        while text not in self.stdout():
            assert time.monotonic() < deadline, f"{text!r} not on standard output; it holds:\n{self.stdout()}"
            time.sleep(0.02)

    def wait_for_log(self, text, timeout=10.0):
        self.wait_for_count(text, 1, timeout)
        return True

    def wait_for_count(self, text, count, timeout=10.0):
        """Waits until standard error holds `text` at least `count` times."""
        deadline = time.monotonic() + timeout
        while self.stderr().count(text) < count:
            assert time.monotonic() < deadline, f"{text!r} not seen {count} times; stderr was:\n{self.stderr()}"
            time.sleep(0.02)

    def wait(self, timeout=20.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        end_process(self.proc)
        self._out.close()
        self._err.close()
        found = [marker for marker in SANITIZER_REPORTS if marker in self.stderr()]
        assert not found, f"sanitizer report in the bridge's stderr ({found}):\n{self.stderr()}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, for fixtures that look at the outcome."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


@pytest.fixture
def start_bridge(request):
    """Factory: start_bridge(**kwargs) -> Bridge, stopped at the end of the test; when
    the test failed, each bridge's standard error is shown with it."""
    started = []

    def start(**kwargs):
        b = Bridge(**kwargs)
        started.append(b)
        return b

    yield start
    failures = []
    test_failed = getattr(request.node, "report_call", None) is not None and request.node.report_call.failed
    for b in started:
        if test_failed:
            print(f"--- standard error of the bridge on port {b._port or '(none named)'}:\n{b.stderr()}")
        try:
            b.stop()
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


@pytest.fixture
def personality(request):
    """The hidapi backend the fake plays: hidraw unless the test is parametrised."""
    return getattr(request, "param", "hidraw")


@pytest.fixture
def played_bridge(start_bridge, personality):
    """Factory: played_bridge(devices=[dict(path=..., ...)], descriptors=None, **kwargs) -> (Bridge, FakeHid).

    The bridge runs with the fake hidapi preloaded, in the test's personality, and the test
    playing its devices; the devices are plugged before the bridge's first hidapi call, and
    `descriptors` limits its descriptors (soft and hard) before it looks at its limit."""
    from fakewallet import FakeHid
    fakes = []

    def start(devices=(), env=None, descriptors=None, **kwargs):
        fake = FakeHid(hold=True)
        fakes.append(fake)
        env = {**fake.env, "KORVEL_FAKE_HIDAPI_PERSONALITY": personality, **(env or {})}
        bridge = start_bridge(env=env, wait=False, **kwargs)
        fake.accept()
        if descriptors:
            resource.prlimit(fake.pid, resource.RLIMIT_NOFILE, (descriptors, descriptors))
        for d in devices:
            fake.plug(**d)
        fake.resume()
        bridge.wait_listening()
        return bridge, fake

    yield start
    for f in fakes:
        f.close()
