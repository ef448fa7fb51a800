"""Installing the bridge: the prefix layout of `cmake --install`, the .deb that CPack builds
and what Debian's tools say of it, the service files in it, and the records under the
journal."""
import fcntl
import gzip
import io
import os
import plistlib
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tarfile
import time

import pytest

from conftest import BRIDGE_BIN

BUILD_DIR = os.environ.get("KORVEL_BUILD_DIR")
SOURCE_DIR = os.environ.get("KORVEL_SOURCE_DIR")
# CI runs as root with CI=true and installs the packaging tools: there a missing tool fails.
STRICT = os.environ.get("CI") == "true"

UNIT = "lib/systemd/user/korvel-bridge.service"
SOCKET = "lib/systemd/user/korvel-bridge.socket"
UDEV_RULE = "lib/udev/rules.d/70-korvel02.rules"
MAN_PAGE = "share/man/man1/korvel-bridge.1.gz"
DOC = "share/doc/korvel-bridge"
COPYRIGHT = f"{DOC}/copyright"
CHANGELOG = f"{DOC}/changelog.Debian.gz"
README = f"{DOC}/README.md.gz"
# The example pages, whichever there are, and the client library they load from beside them.
EXAMPLES = [f"{DOC}/examples/{page}" for page in sorted(os.listdir(os.path.join(SOURCE_DIR, "examples")))] \
    if SOURCE_DIR else []
CLIENT = [f"{DOC}/clients/js/korvel-bridge.js", f"{DOC}/clients/js/korvel-bridge.d.ts"]
# With the lintian override of a first release (KORVEL_PACKAGE_RELEASE 1, the tests' build).
LINTIAN_OVERRIDES = "share/lintian/overrides/korvel-bridge"
LAUNCH_AGENT = "Library/LaunchAgents/example.korvel.bridge.plist"
# launchd's agent on macOS, systemd's units and udev's rule elsewhere.
SERVICE_FILES = [LAUNCH_AGENT] if sys.platform == "darwin" else [UNIT, SOCKET, UDEV_RULE]
INSTALLED = ["bin/korvel-bridge", *SERVICE_FILES, MAN_PAGE, COPYRIGHT, CHANGELOG, README, *EXAMPLES, *CLIENT,
             LINTIAN_OVERRIDES]
# Where deb-systemd-helper enables the socket for every user, and keeps what it did.
ENABLEMENT = "/etc/systemd/user/sockets.target.wants/korvel-bridge.socket"
HELPER_STATE = ["/var/lib/systemd/deb-systemd-user-helper-enabled", "/var/lib/systemd/deb-systemd-user-helper-masked"]
VERSION_LINE = "KorvelBridge 1.5.0"
PACKAGE_VERSION = "1.5.0-1"


def run(*cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, check=True, **kwargs)


def need_tool(name, package):
    if not shutil.which(name):
        if STRICT:
            pytest.fail(f"{name} (package {package}) is not installed")
        pytest.skip(f"{name} (package {package}) is not installed")


def cache_entry(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return ""


def release_build():
    """Only a release build without sanitizers is what a package is made from."""
    if cache_entry("CMAKE_BUILD_TYPE") == "Debug" or cache_entry("KORVEL_SANITIZE"):
        pytest.skip("packages are made from the release build, this one is a debug or sanitizer build")


def is_stripped(binary):
    sections = run("readelf", "-S", "-W", str(binary)).stdout
    return not re.search(r"\s\.(symtab|debug_info|comment)\s", sections)


def unit_entries(path):
    """The unit file as {(section, key): [values]}, comments left out."""
    entries, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            entries.setdefault((section, key), []).append(value)
    return entries


def version_of(binary):
    return run(binary, "--version").stdout.splitlines()[-1]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not BUILD_DIR:
        pytest.skip("KORVEL_BUILD_DIR is not set (run through ctest)")
    root = tmp_path_factory.mktemp("prefix")
    run("cmake", "--install", BUILD_DIR, "--prefix", str(root), "--strip")
    return root


def cpack(out, umask=None):
    """The .deb that CPack makes of the build in folder `out`, under `umask` if given."""
    run("cpack", "-G", "DEB", "-B", str(out), "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), cwd=out,
        preexec_fn=None if umask is None else lambda: os.umask(umask))
    [package] = out.glob("*.deb")
    return package


def ar_members(package):
    """[(name, mtime, mode)] of the ar archive that a .deb is."""
    with open(package, "rb") as f:
        data = f.read()
    assert data.startswith(b"!<arch>\n")
    members, offset = [], 8
    while offset < len(data):
        header = data[offset:offset + 60].decode("ascii")
        assert header.endswith("`\n"), header
        size = int(header[48:58])
        members.append((header[:16].strip(), int(header[16:28]), int(header[40:48], 8)))
        offset += 60 + size + size % 2
    return members


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """(path of the .deb, directory it is extracted into)."""
    if not BUILD_DIR:
        pytest.skip("KORVEL_BUILD_DIR is not set (run through ctest)")
    if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
        pytest.skip("dpkg-deb or dpkg-shlibdeps (package dpkg-dev) is not installed")
    package = cpack(tmp_path_factory.mktemp("cpack"))
    root = tmp_path_factory.mktemp("extracted")
    run("dpkg-deb", "-x", str(package), str(root))
    return package, root


def test_install_lays_out_a_prefix(prefix):
    for name in INSTALLED:
        assert (prefix / name).is_file(), name
    assert os.access(prefix / "bin/korvel-bridge", os.X_OK)
    assert version_of(str(prefix / "bin/korvel-bridge")) == VERSION_LINE
    if sys.platform.startswith("linux"):
        assert is_stripped(prefix / "bin/korvel-bridge")
    with gzip.open(prefix / MAN_PAGE, "rt") as man, open(os.path.join(BUILD_DIR, "packaging/korvel-bridge.1")) as built:
        assert man.read() == built.read()
    # The documentation a user reads where Debian keeps it: the README and the pages it shows.
    with gzip.open(prefix / README, "rt") as readme, open(os.path.join(SOURCE_DIR, "README.md")) as source:
        assert readme.read() == source.read()
    assert EXAMPLES
    for shipped in EXAMPLES + CLIENT:
        with open(prefix / shipped, "rb") as installed, open(os.path.join(SOURCE_DIR, shipped.removeprefix(DOC + "/")),
                                                              "rb") as source:
            assert installed.read() == source.read(), shipped
    # Each page's import of the library resolves there as in the repository.
    for page in EXAMPLES:
        for imported in re.findall(r'from "([^"]+)"', (prefix / page).read_text()):
            assert (prefix / page).parent.joinpath(imported).resolve() == (prefix / CLIENT[0]).resolve(), (page, imported)
    assert (prefix / LAUNCH_AGENT).is_file() == (sys.platform == "darwin")
    assert (prefix / UNIT).is_file() == (prefix / SOCKET).is_file() == (prefix / UDEV_RULE).is_file() == \
        (sys.platform != "darwin")


def test_unit_starts_the_installed_binary_without_privileges(prefix):
    entries = unit_entries(prefix / UNIT)
    service = {key: values for (section, key), values in entries.items() if section == "Service"}
    assert service["ExecStart"] == [str(prefix / "bin/korvel-bridge")]
    assert service["Type"] == ["simple"]
    assert service["Restart"] == ["on-failure"]
    # A taken port (exit status 2) is not cured by restarting.
    assert service["RestartPreventExitStatus"] == ["2"]
    assert service["NoNewPrivileges"] == ["yes"]
    # A user's manager can shrink the bounding set only inside the service's own user namespace.
    assert service["PrivateUsers"] == ["yes"] or not {"CapabilityBoundingSet", "ProtectKernelModules"} & set(service)
    assert service["ProtectSystem"] == ["strict"]
    # The bridge serves 127.0.0.1 and hidapi finds wallets through udev's netlink socket.
    assert set(service["RestrictAddressFamilies"][0].split()) >= {"AF_INET", "AF_UNIX", "AF_NETLINK"}
    # Each of these hides /dev/hidraw* (the last two through an implied device policy).
    assert not {"PrivateDevices", "DevicePolicy", "DeviceAllow", "ProtectClock", "ProtectKernelLogs"} & set(service)
    # Started by hand too, it serves the socket's listening socket.
    assert entries[("Unit", "Requires")] == ["korvel-bridge.socket"]
    # Enabled by its user, it starts at every login.
    assert entries[("Install", "WantedBy")] == ["default.target"]


def test_socket_listens_on_loopback_and_hands_the_service_its_socket(prefix):
    """One listening socket for the service as a whole (not one service per connection), on
    127.0.0.1:8178, started with the user's sockets."""
    entries = unit_entries(prefix / SOCKET)
    socket_section = {key: values for (section, key), values in entries.items() if section == "Socket"}
    assert socket_section == {"ListenStream": ["127.0.0.1:8178"]}
    # Not for the system's users, such as the login screen's, whose managers would take the port first.
    assert entries[("Unit", "ConditionUser")] == ["!@system"]
    assert entries[("Install", "WantedBy")] == ["sockets.target"]
    assert [key for section, key in entries if section == "Install"] == ["WantedBy"]


def test_systemd_accepts_the_unit(prefix, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    # The documentation check looks the man page up in the same prefix.
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), MANPATH=str(prefix / "share/man"))
    result = subprocess.run(["systemd-analyze", "--user", "verify", str(prefix / SOCKET), str(prefix / UNIT)],
                            capture_output=True, text=True, timeout=60, env=env)
    complaints = [line for line in (result.stdout + result.stderr).splitlines() if "korvel-bridge" in line]
    assert result.returncode == 0 and not complaints, result.stdout + result.stderr


def test_udev_rule_gives_the_seat_user_the_wallets_hidraw_node(prefix):
    with open(prefix / UDEV_RULE) as f:
        [rule] = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    assert [term.strip() for term in rule.split(",")] == [
        'KERNEL=="hidraw*"', 'SUBSYSTEM=="hidraw"', 'ATTRS{idVendor}=="03eb"', 'ATTRS{idProduct}=="2403"',
        'TAG+="uaccess"']


def test_launch_agent_restarts_the_bridge_after_a_crash_but_not_on_a_taken_port():
    if not SOURCE_DIR:
        pytest.skip("KORVEL_SOURCE_DIR is not set (run through ctest)")
    with open(os.path.join(SOURCE_DIR, "packaging/example.korvel.bridge.plist.in"), "rb") as f:
        agent = plistlib.load(f)
    assert agent["Label"] == "example.korvel.bridge"
    assert agent["ProgramArguments"][-1] == "@KORVEL_BRIDGE_PATH@"  # filled in with the installed path
    # Again after a crash or status 0 (the watch for wallets ended); not after status 1 or 2.
    assert agent["RunAtLoad"] is True and agent["KeepAlive"] == {"SuccessfulExit": True, "Crashed": True}
    assert agent["ThrottleInterval"] >= 10


def test_launch_agent_command_logs_to_the_users_library_and_keeps_the_exit_status(tmp_path):
    """The agent's command as launchd runs it, in a home of the test's own, on a taken port."""
    if not SOURCE_DIR or not BRIDGE_BIN:
        pytest.skip("KORVEL_SOURCE_DIR or KORVEL_BRIDGE_BIN is not set (run through ctest)")
    with open(os.path.join(SOURCE_DIR, "packaging/example.korvel.bridge.plist.in"), "rb") as f:
        command = plistlib.load(f)["ProgramArguments"]
    (tmp_path / "Library/Logs").mkdir(parents=True)
    env = dict(os.environ, HOME=str(tmp_path))
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        args = [BRIDGE_BIN if arg == "@KORVEL_BRIDGE_PATH@" else arg for arg in command] + ["--port", str(port)]
        result = subprocess.run(args, capture_output=True, text=True, timeout=60, env=env)
    # launchd sees the bridge's own status: 2, which its KeepAlive conditions do not restart.
    assert result.returncode == 2, result.stderr
    assert result.stderr == ""
    log = (tmp_path / "Library/Logs/korvel-bridge.log").read_text()
    assert f"error binding to 127.0.0.1:{port}" in log, log


def test_deb_installs_the_same_files_under_usr(deb, prefix):
    package, root = deb
    listing = run("dpkg-deb", "-c", str(package)).stdout
    listed = {line.split()[-1] for line in listing.splitlines()}
    for name in INSTALLED:
        assert f"./usr/{name}" in listed, listing
        assert (root / "usr" / name).is_file()
    fields = {name: run("dpkg-deb", "-f", str(package), name).stdout.strip()
              for name in ("Package", "Version", "Depends", "Recommends", "Maintainer")}
    assert fields["Package"] == "korvel-bridge" and fields["Version"] == PACKAGE_VERSION
    assert fields["Recommends"] == "udev"
    assert fields["Maintainer"] == "KorvelBridge maintainers <bridge@korvel.example>"
    # Computed from the libraries the binary links.
    assert re.search(r"\blibhidapi-hidraw0\b", fields["Depends"]), fields["Depends"]
    # The file name carries the version and the build machine's architecture.
    arch = run("dpkg", "--print-architecture").stdout.strip()
    assert package.name == f"korvel-bridge_{PACKAGE_VERSION}_{arch}.deb"
    assert version_of(str(root / "usr/bin/korvel-bridge")) == VERSION_LINE
    assert is_stripped(root / "usr/bin/korvel-bridge")
    # The unit names the binary where the package puts it, not where CPack staged it.
    with open(root / "usr" / UNIT) as packed, open(prefix / UNIT) as installed:
        assert packed.read() == installed.read().replace(str(prefix), "/usr")


def test_deb_copyright_is_the_licence_in_debians_format(deb):
    _, root = deb
    with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
        licence = f.read()
    with open(root / "usr" / COPYRIGHT) as f:
        header, files = f.read().split("\n\n", 1)
    assert header.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    fields = dict(re.findall(r"^(\S+): (.*)$", files, re.M))
    holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M)[1]
    assert (fields["Files"], fields["Copyright"], fields["License"]) == ("*", holder, "Expat")
    assert holder.endswith("KorvelBridge authors")
    # The licence text follows its field, each line indented, blank lines written " .".
    text = [line[1:] if line != " ." else "" for line in files.split("License: Expat\n", 1)[1].splitlines()]
    assert "\n".join(text) == licence.split(holder + "\n\n", 1)[1].rstrip("\n")


def test_deb_changelog_names_the_package_version(deb):
    package, root = deb
    with gzip.open(root / "usr" / CHANGELOG, "rt") as f:
        changelog = f.read()
    assert changelog.startswith(f"korvel-bridge ({PACKAGE_VERSION}) unstable; urgency=medium\n")
    assert re.search(r"^ -- KorvelBridge maintainers <bridge@korvel.example>  \w{3}, \d\d \w{3} \d{4} ", changelog, re.M)
    # Each line but the trailer, whose date sets its length.
    assert max(len(line) for line in changelog.splitlines() if not line.startswith(" -- ")) < 80


def test_deb_entries_carry_the_builds_date_and_modes_of_their_own(deb):
    package, root = deb
    with open(os.path.join(BUILD_DIR, "CPackConfig.cmake")) as f:
        date = int(re.search(r'^set\(CPACK_KORVEL_SOURCE_DATE_EPOCH "(\d+)"\)$', f.read(), re.M)[1])
    assert ar_members(package) == [
        ("debian-binary", date, 0o100644), ("control.tar.gz", date, 0o100644), ("data.tar.gz", date, 0o100644)]
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(package)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        entries = tar.getmembers()
    assert {entry.mtime for entry in entries} == {date}
    assert {entry.mode for entry in entries if entry.isdir()} == {0o755}
    assert {entry.name: entry.mode for entry in entries if not entry.isdir()} == {
        f"./usr/{name}": 0o755 if name.startswith("bin/") else 0o644 for name in INSTALLED}
    with gzip.open(root / "usr" / CHANGELOG, "rt") as f:
        trailer = f.read().splitlines()[-1]
    assert trailer.endswith("  " + time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(date)))


def test_deb_is_the_same_bytes_whatever_the_umask(deb, tmp_path):
    package, _ = deb
    with open(package, "rb") as f, open(cpack(tmp_path, umask=0o077), "rb") as under_077:
        assert f.read() == under_077.read()


def test_deb_passes_lintian_without_errors_or_warnings(deb):
    release_build()
    need_tool("lintian", "lintian")
    package, _ = deb
    result = subprocess.run(["lintian", "--pedantic", "--allow-root", "--color", "never", str(package)],
                            capture_output=True, text=True, timeout=300)
    complaints = [line for line in result.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert not complaints and result.returncode == 0, result.stdout + result.stderr


def test_packaged_binary_has_debians_hardening(deb):
    release_build()
    need_tool("hardening-check", "devscripts")
    _, root = deb
    report = subprocess.run(["hardening-check", str(root / "usr/bin/korvel-bridge")],
                            capture_output=True, text=True, timeout=60).stdout
    features = dict(re.findall(r"^ ([^:]+): (.*)$", report, re.M))
    assert {"Position Independent Executable", "Stack protected", "Fortify Source functions", "Read-only relocations",
            "Immediate binding", "Stack clash protection", "Control flow integrity"} <= set(features), report
    # The build's own binary still names its compilers.
    if "clang version" in run("readelf", "-p", ".comment", BRIDGE_BIN).stdout:
        # hardening-check knows GCC's probe loop only; clang probes each page with a store.
        need_tool("objdump", "binutils")
        code = run("objdump", "-d", "--no-show-raw-insn", str(root / "usr/bin/korvel-bridge")).stdout
        assert re.search(r"sub\s+\$0x1000,%rsp\n\s*[0-9a-f]+:\s+movq\s+\$0x0,\(%rsp\)", code)
        features.pop("Stack clash protection")
    assert all(value.startswith("yes") for value in features.values()), report


def test_deb_installs_and_removes_system_wide(deb):
    if not STRICT or os.geteuid() != 0:
        pytest.skip("installs into the system: only as root with CI=true")
    package, _ = deb
    paths = [line.split()[-1][1:] for line in run("dpkg-deb", "-c", str(package)).stdout.splitlines()]
    # Another preset's run of this test, or apt, may be installing at the same time: the
    # package manager's lock is waited for, as apt waits for it, and held from the install to
    # the purge; dpkg, told that its caller holds it, does not take it again.
    with open("/var/lib/dpkg/lock-frontend", "w") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        locked = dict(os.environ, DPKG_FRONTEND_LOCKED="1")
        there_before = {path for path in paths if os.path.lexists(path)}
        assert not os.path.lexists(ENABLEMENT)
        installation = run("dpkg", "-i", str(package), env=locked)
        try:
            assert version_of("/usr/bin/korvel-bridge") == VERSION_LINE
            assert (os.path.isfile(f"/usr/{UNIT}") and os.path.isfile(f"/usr/{SOCKET}")
                    and os.path.isfile(f"/usr/{UDEV_RULE}"))
            # Enabled for every user, and a user already logged in is told how to start it now.
            assert os.readlink(ENABLEMENT) == f"/usr/{SOCKET}"
            assert "systemctl --user start korvel-bridge.socket" in installation.stdout + installation.stderr
        finally:
            removal = run("dpkg", "-r", "korvel-bridge", env=locked)
        assert "systemctl --user disable --now korvel-bridge" in removal.stdout + removal.stderr
        left = [path for path in paths if os.path.lexists(path) and path.rstrip("/") not in
                {p.rstrip("/") for p in there_before}]
        assert not left, left
        # Removed, it is enabled for nobody, and what enabled it keeps nothing of it.
        assert not os.path.lexists(ENABLEMENT)
        kept = [os.path.join(root, name) for state in HELPER_STATE for root, _, names in os.walk(state)
                for name in names if "korvel-bridge" in name]
        assert not kept, kept
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "korvel-bridge"], capture_output=True,
                                text=True)
        assert "installed" not in status.stdout.replace("not-installed", "")
        # Its maintainer scripts keep it known to dpkg until it is purged, which leaves nothing either.
        run("dpkg", "-P", "korvel-bridge", env=locked)
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "korvel-bridge"], capture_output=True,
                                text=True)
        assert status.stdout in ("", "unknown ok not-installed"), status.stdout


def readme_command(start):
    """The README's command line that starts with `start`, its comment left out."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        [line] = [line.strip() for line in f if line.startswith(start)]
    return re.sub(r"\s+#.*$", "", line)


def test_readme_install_and_uninstall_of_a_prefix_leave_no_file(tmp_path):
    if not BUILD_DIR:
        pytest.skip("KORVEL_BUILD_DIR is not set (run through ctest)")
    root = tmp_path / "prefix"
    # As written, but without sudo and into a folder of the test's own.
    install = shlex.split(readme_command("sudo cmake --install "))[1:]
    install[install.index("build")] = BUILD_DIR
    install[install.index("--prefix") + 1] = str(root)
    run(*install)
    installed = [path for path in root.rglob("*") if not path.is_dir()]
    assert sorted(str(path.relative_to(root)) for path in installed) == sorted(INSTALLED)
    assert is_stripped(root / "bin/korvel-bridge") or not sys.platform.startswith("linux")
    uninstall = readme_command("sudo xargs ").removeprefix("sudo ")
    run("bash", "-c", uninstall.replace("build/", BUILD_DIR + "/"))
    assert not [path for path in root.rglob("*") if not path.is_dir()]


@pytest.fixture(scope="module")
def configure(tmp_path_factory):
    """configure(*cmake arguments, source=the source dir, env=the environment) -> (cache entries,
    output, folder) of a fresh configure-only build folder."""
    if not SOURCE_DIR:
        pytest.skip("KORVEL_SOURCE_DIR is not set (run through ctest)")
    if os.environ.get("KORVEL_SANITIZE"):
        pytest.skip("configuring does not depend on the sanitizers: checked in the normal build")

    def configure(*args, source=SOURCE_DIR, env=None):
        build = tmp_path_factory.mktemp("configure")
        result = run("cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", *args, env=env)
        cache = {}
        with open(build / "CMakeCache.txt") as f:
            for line in f:
                if m := re.match(r"^(\w+):\w+=(.*)$", line):
                    cache[m[1]] = m[2]
        return cache, result.stdout + result.stderr, build
    return configure


def test_package_release_makes_a_newer_version(configure):
    cache, _, build = configure("-DKORVEL_PACKAGE_RELEASE=2", "-DKORVEL_BUILD_TESTS=OFF")
    with open(build / "CPackConfig.cmake") as f:
        assert 'set(CPACK_DEBIAN_PACKAGE_RELEASE "2")' in f.read()
    with open(build / "packaging/changelog.Debian") as f:
        assert f.readline().startswith("korvel-bridge (1.5.0-2) ")
    run("dpkg", "--compare-versions", "1.5.0-2", "gt", PACKAGE_VERSION)


def changelog_date(build):
    with open(build / "packaging/changelog.Debian") as f:
        return f.read().splitlines()[-1].split("  ")[-1]


def test_build_date_is_source_date_epoch_else_the_last_commits_else_a_fixed_one(configure):
    if not shutil.which("git"):
        pytest.skip("git is not installed")
    env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    commit = int(run("git", "log", "-1", "--format=%ct", cwd=SOURCE_DIR).stdout)
    for extra, date in [({"SOURCE_DATE_EPOCH": "1700000000"}, 1700000000), ({}, commit),
                        ({"GIT_DIR": "/nonexistent"}, 1798243200)]:
        _, _, build = configure("-DKORVEL_BUILD_TESTS=OFF", env=dict(env, **extra))
        assert changelog_date(build) == time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(date)), extra
        with open(build / "CPackConfig.cmake") as f:
            assert f'set(CPACK_KORVEL_SOURCE_DATE_EPOCH "{date}")' in f.read(), extra
    malformed = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", str(build), "-G", "Ninja"], capture_output=True,
                               text=True, timeout=120, env=dict(env, SOURCE_DATE_EPOCH="yesterday"))
    assert malformed.returncode != 0 and "SOURCE_DATE_EPOCH must be a number of seconds" in malformed.stderr


@pytest.mark.parametrize("args,tests_on,message", [
    ([], True, None),
    (["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], False, "GoogleTest or Google Benchmark is missing"),
    (["-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"], False, "GoogleTest or Google Benchmark is missing"),
    (["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DKORVEL_BUILD_TESTS=OFF"], False, None),
], ids=["all-there", "no-gtest", "no-benchmark", "asked-off"])
def test_tests_are_built_by_default_only_when_their_libraries_are_there(configure, args, tests_on, message):
    if not shutil.which("ninja"):
        pytest.skip("ninja is not installed")
    cache, output, _ = configure(*args)
    assert cache["KORVEL_BUILD_TESTS"] == ("ON" if tests_on else "OFF"), output
    if message:
        assert message in output
    else:
        assert "KORVEL_BUILD_TESTS is OFF" not in output


def test_tests_are_off_by_default_inside_another_project(configure, tmp_path):
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(Outer LANGUAGES C CXX)\n"
        f"add_subdirectory({SOURCE_DIR} korvel)\n")
    cache, output, _ = configure(source=tmp_path)
    assert cache["KORVEL_BUILD_TESTS"] == "OFF"
    assert "KorvelBridge is not the top-level project" in output


@pytest.mark.parametrize("args,refused", [([], False), (["-DKORVEL_BUILD_TESTS=ON"], True),
                                          (["-DKORVEL_BUILD_FAKE_HIDAPI=ON"], True)],
                         ids=["default", "tests-asked-for", "fake-asked-for"])
def test_macos_builds_the_bridge_without_the_tests(configure, tmp_path, args, refused):
    """APPLE stands in for the platform CMake names on macOS; the rest of configuring, which
    looks for macOS's libraries, may fail here."""
    result = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", str(tmp_path), "-G", "Ninja", "-DAPPLE=ON", *args],
                            capture_output=True, text=True, timeout=120)
    if refused:
        assert result.returncode != 0 and "run on Linux only: configure with" in result.stderr, result.stderr
    else:
        assert "KORVEL_BUILD_TESTS is OFF: the tests and the fake hidapi run on Linux only" in result.stdout
        assert "KORVEL_BUILD_TESTS:BOOL=OFF" in (tmp_path / "CMakeCache.txt").read_text()


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "not-journal"])
def test_records_carry_their_syslog_priority_only_under_the_journal(tmp_path, journal):
    """journald strips a leading "<N>" and files the line at priority N."""
    if not BRIDGE_BIN:
        pytest.skip("KORVEL_BRIDGE_BIN is not set (run through ctest)")
    with open(tmp_path / "stderr", "wb") as err, open(tmp_path / "other", "wb") as other:
        named = os.fstat(err.fileno() if journal else other.fileno())
        env = dict(os.environ, JOURNAL_STREAM=f"{named.st_dev}:{named.st_ino}")
        env.pop("KORVEL_LOG", None)
        proc = subprocess.Popen([BRIDGE_BIN, "--port", "0"], stdout=subprocess.DEVNULL, stderr=err,
                                stdin=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 20
        while "listening on http://" not in (tmp_path / "stderr").read_text() and time.monotonic() < deadline:
            assert proc.poll() is None, (tmp_path / "stderr").read_text()
            time.sleep(0.02)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    lines = (tmp_path / "stderr").read_text().splitlines()
    priorities = {"ERROR": "<3>", "WARN ": "<4>", "INFO ": "<6>", "DEBUG": "<7>", "TRACE": "<7>"}
    seen = set()
    for line in lines:
        m = re.match(r"^(<\d>)?\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ", line)
        assert m, line
        assert m[1] == (priorities[m[2]] if journal else None), line
        seen.add(m[2])
    assert "INFO " in seen, lines
