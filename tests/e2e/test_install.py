"""Installing the bridge: the prefix layout of `cmake --install`, the .deb that CPack builds,
and the service files in it."""
import os
import plistlib
import re
import shutil
import subprocess
import sys

import pytest

BUILD_DIR = os.environ.get("KORVEL_BUILD_DIR")
SOURCE_DIR = os.environ.get("KORVEL_SOURCE_DIR")

UNIT = "lib/systemd/user/korvel-bridge.service"
UDEV_RULE = "lib/udev/rules.d/70-korvel02.rules"
MAN_PAGE = "share/man/man1/korvel-bridge.1"
INSTALLED = ["bin/korvel-bridge", UNIT, UDEV_RULE, MAN_PAGE]
VERSION_LINE = "KorvelBridge 1.5.0"


def run(*cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, check=True, **kwargs)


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
    run("cmake", "--install", BUILD_DIR, "--prefix", str(root))
    return root


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """(path of the .deb, directory it is extracted into)."""
    if not BUILD_DIR:
        pytest.skip("KORVEL_BUILD_DIR is not set (run through ctest)")
    if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
        pytest.skip("dpkg-deb or dpkg-shlibdeps (package dpkg-dev) is not installed")
    out = tmp_path_factory.mktemp("cpack")
    run("cpack", "-G", "DEB", "-B", str(out), "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), cwd=out)
    [package] = out.glob("*.deb")
    root = tmp_path_factory.mktemp("extracted")
    run("dpkg-deb", "-x", str(package), str(root))
    return package, root


def test_install_lays_out_a_prefix(prefix):
    for name in INSTALLED:
        assert (prefix / name).is_file(), name
    assert os.access(prefix / "bin/korvel-bridge", os.X_OK)
    assert version_of(str(prefix / "bin/korvel-bridge")) == VERSION_LINE
    launch_agents = prefix / "Library/LaunchAgents"
    assert (launch_agents / "example.korvel.bridge.plist").is_file() == (sys.platform == "darwin")


def test_unit_starts_the_installed_binary_without_privileges(prefix):
    entries = unit_entries(prefix / UNIT)
    service = {key: values for (section, key), values in entries.items() if section == "Service"}
    assert service["ExecStart"] == [str(prefix / "bin/korvel-bridge")]
    assert service["Type"] == ["simple"]
    assert service["Restart"] == ["on-failure"]
    assert service["NoNewPrivileges"] == ["yes"]
    assert service["ProtectSystem"] == ["strict"]
    # The bridge serves 127.0.0.1 and hidapi finds wallets through udev's netlink socket.
    assert set(service["RestrictAddressFamilies"][0].split()) >= {"AF_INET", "AF_UNIX", "AF_NETLINK"}
    # Each of these hides /dev/hidraw* (the last two through an implied device policy).
    assert not {"PrivateDevices", "DevicePolicy", "DeviceAllow", "ProtectClock", "ProtectKernelLogs"} & set(service)
    assert entries[("Install", "WantedBy")] == ["default.target"]


def test_systemd_accepts_the_unit(prefix, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    # The documentation check looks the man page up in the same prefix.
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), MANPATH=str(prefix / "share/man"))
    result = subprocess.run(["systemd-analyze", "--user", "verify", str(prefix / UNIT)],
                            capture_output=True, text=True, timeout=60, env=env)
    complaints = [line for line in (result.stdout + result.stderr).splitlines() if "korvel-bridge" in line]
    assert result.returncode == 0 and not complaints, result.stdout + result.stderr


def test_udev_rule_gives_the_seat_user_the_wallets_hidraw_node(prefix):
    with open(prefix / UDEV_RULE) as f:
        [rule] = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    assert [term.strip() for term in rule.split(",")] == [
        'KERNEL=="hidraw*"', 'SUBSYSTEM=="hidraw"', 'ATTRS{idVendor}=="03eb"', 'ATTRS{idProduct}=="2403"',
        'TAG+="uaccess"']


def test_launch_agent_is_a_plist_that_keeps_the_bridge_running():
    if not SOURCE_DIR:
        pytest.skip("KORVEL_SOURCE_DIR is not set (run through ctest)")
    with open(os.path.join(SOURCE_DIR, "packaging/example.korvel.bridge.plist.in"), "rb") as f:
        agent = plistlib.load(f)
    assert agent["Label"] == "example.korvel.bridge"
    assert agent["ProgramArguments"] == ["@KORVEL_BRIDGE_PATH@"]  # filled in with the installed path
    assert agent["RunAtLoad"] is True and agent["KeepAlive"] is True


def test_deb_installs_the_same_files_under_usr(deb, prefix):
    package, root = deb
    listing = run("dpkg-deb", "-c", str(package)).stdout
    listed = {line.split()[-1] for line in listing.splitlines()}
    for name in INSTALLED:
        assert f"./usr/{name}" in listed, listing
        assert (root / "usr" / name).is_file()
    fields = {name: run("dpkg-deb", "-f", str(package), name).stdout.strip()
              for name in ("Package", "Version", "Depends")}
    assert fields["Package"] == "korvel-bridge" and fields["Version"] == "1.5.0"
    # Computed from the libraries the binary links.
    assert re.search(r"\blibhidapi-hidraw0\b", fields["Depends"]), fields["Depends"]
    assert version_of(str(root / "usr/bin/korvel-bridge")) == VERSION_LINE
    # The unit names the binary where the package puts it, not where CPack staged it.
    with open(root / "usr" / UNIT) as packed, open(prefix / UNIT) as installed:
        assert packed.read() == installed.read().replace(str(prefix), "/usr")


def test_deb_installs_and_removes_system_wide(deb):
    if os.environ.get("CI") != "true" or os.geteuid() != 0:
        pytest.skip("installs into the system: only as root with CI=true")
    package, _ = deb
    run("dpkg", "-i", str(package))
    try:
        assert version_of("/usr/bin/korvel-bridge") == VERSION_LINE
        assert os.path.isfile(f"/usr/{UNIT}") and os.path.isfile(f"/usr/{UDEV_RULE}")
    finally:
        run("dpkg", "-r", "korvel-bridge")
    assert not os.path.exists("/usr/bin/korvel-bridge")
