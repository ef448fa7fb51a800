"""The documentation agrees with the binary: `--help` and `--version`, the man page and the
README's command line name the same options, placeholders, default, version and exit
statuses; the README shows the example pages as they are in examples/."""
import fnmatch
import os
import re
import shlex
import shutil
import socket
import subprocess

import pytest

from conftest import BRIDGE_BIN, FAKE_HIDAPI_LIB

BUILD_DIR = os.environ.get("KORVEL_BUILD_DIR")
SOURCE_DIR = os.environ.get("KORVEL_SOURCE_DIR")

# One documented option: (short name, long name, value placeholder or None).
HELP_OPTION = re.compile(r"^\s+(-\w),(--[\w-]+)(?: <(\w+)>)?(?:=(\S+))?(?:\s\s.*)?\s*$")
MAN_OPTION = re.compile(r"^(-\w), (--[\w-]+)(?: (\w+))?$")
DEFAULT = re.compile(r"\(default (\S+)\)")


def run_bridge(*args, env=None):
    if not BRIDGE_BIN:
        pytest.skip("KORVEL_BRIDGE_BIN is not set (run through ctest)")
    return subprocess.run([BRIDGE_BIN, *args], capture_output=True, text=True, timeout=10,
                          stdin=subprocess.DEVNULL, env=env)


def roff_text(line):
    """The words of one roff line, fonts dropped."""
    if line.startswith("."):
        macro, _, rest = line.partition(" ")
        args = shlex.split(rest.replace("\\", "\\\\"))
        # .BR, .IR, .BI, ... alternate fonts between arguments written without a blank.
        line = "".join(args) if len(macro) == 3 else " ".join(args)
    line = re.sub(r"\\f[BIRP]", "", line)
    return line.replace("\\-", "-").replace("\\\\", "\\")


@pytest.fixture(scope="module")
def man_page():
    """{section name: [lines]} of the built man page, plus the .TH arguments under "TH"."""
    if not BUILD_DIR:
        pytest.skip("KORVEL_BUILD_DIR is not set (run through ctest)")
    path = os.path.join(BUILD_DIR, "packaging/korvel-bridge.1")
    sections, current = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith(".TH "):
                sections["TH"] = shlex.split(line[4:])
            elif line.startswith(".SH "):
                current = sections.setdefault(line[4:].strip('"'), [])
            elif current is not None:
                current.append(line)
    return sections


@pytest.fixture(scope="module")
def readme():
    if not SOURCE_DIR:
        pytest.skip("KORVEL_SOURCE_DIR is not set (run through ctest)")
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        return f.read()


@pytest.fixture(scope="module")
def help_options():
    """{long name: (short name, placeholder, default)} from --help."""
    result = run_bridge("--help")
    assert result.returncode == 0
    options = {}
    for line in result.stdout.splitlines():
        if m := HELP_OPTION.match(line):
            short, long, placeholder, default = m.groups()
            options[long] = (short, placeholder, default)
    assert options, result.stdout
    return options


def man_options(man_page):
    """{long name: (short name, placeholder, default)} from the OPTIONS section."""
    lines, options = man_page["OPTIONS"], {}
    for i, line in enumerate(lines):
        if line != ".TP":
            continue
        m = MAN_OPTION.match(roff_text(lines[i + 1]))
        assert m, lines[i + 1]
        description = []
        for following in lines[i + 2:]:
            if following == ".TP":
                break
            description.append(roff_text(following))
        default = DEFAULT.search(" ".join(description))
        options[m[2]] = (m[1], m[3], default and default[1])
    return options


def readme_command_line(readme):
    section = readme.split("## Command line", 1)[1]
    return re.search(r"^korvel-bridge .*$", section, re.M)[0]


def readme_options(readme):
    """{long name: (short name, placeholder, default)} from the README's command line."""
    options = {}
    for group in re.findall(r"\[([^\]]+)\]", readme_command_line(readme)):
        forms = [form.split() for form in group.split("|")]
        (short, *value), (long, *_) = sorted(forms, key=lambda f: f[0].startswith("--"))
        options[long] = (short, value[0].strip("<>") if value else None, None)
    # The README states the default in the text below the command line.
    options["--port"] = (*options["--port"][:2], DEFAULT.search(readme.split("## Command line", 1)[1])[1])
    return options


def test_man_page_lists_the_options_of_help(man_page, help_options):
    assert man_options(man_page) == help_options


def test_readme_lists_the_options_of_help(readme, help_options):
    assert readme_options(readme) == help_options


def test_man_synopsis_is_the_readme_command_line(man_page, readme):
    synopsis = " ".join(roff_text(line) for line in man_page["SYNOPSIS"])
    assert synopsis == readme_command_line(readme).replace("<port>", "port")


def test_help_opens_with_the_hint_then_the_name_and_version_line_then_usage():
    help_text = run_bridge("--help")
    version = run_bridge("--version")
    assert help_text.returncode == 0 and version.returncode == 0
    hint, version_line = version.stdout.splitlines()
    assert help_text.stdout.splitlines()[:3] == [hint, version_line, "Usage: KorvelBridge [OPTIONS]"]


def test_man_page_version_is_the_binarys(man_page):
    version = run_bridge("--version")
    assert version.returncode == 0
    assert man_page["TH"][3] == version.stdout.splitlines()[-1]


def test_man_page_and_readme_name_the_log_variable_of_the_hint(man_page, readme):
    hint = run_bridge("--version").stdout.splitlines()[0]
    variable = re.match(r"Set (\w+)=<filter>", hint)[1]
    assert f".B {variable}" in man_page["ENVIRONMENT"]
    assert f"`{variable}`" in readme


def busy_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


@pytest.mark.parametrize("args,status", [
    (["--version"], 0),
    (["--no-such-option"], 1),
    (["--port", "65536"], 1),
    ("busy", 2),
], ids=["version", "unknown-option", "port-too-large", "port-in-use"])
def test_exit_statuses_are_the_documented_ones(man_page, args, status):
    documented = [roff_text(lines) for lines in man_page["EXIT STATUS"]]
    assert str(status) in documented
    from fakewallet import preload_env
    env = dict(os.environ, **preload_env(FAKE_HIDAPI_LIB)) if FAKE_HIDAPI_LIB else None
    if args == "busy":
        with busy_port() as s:
            assert run_bridge("--port", str(s.getsockname()[1]), env=env).returncode == status
    else:
        assert run_bridge(*args, env=env).returncode == status


def test_man_page_renders_without_warnings():
    if not BUILD_DIR:
        pytest.skip("KORVEL_BUILD_DIR is not set (run through ctest)")
    if not shutil.which("groff"):
        pytest.skip("groff is not installed")
    result = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(BUILD_DIR, "packaging/korvel-bridge.1")],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0 and not result.stderr, result.stderr


def test_readme_shows_every_example_page_as_it_is(readme):
    pages = sorted(os.listdir(os.path.join(SOURCE_DIR, "examples")))
    assert pages == ["events-page.html", "minimal-page.html", "register-page.html"]
    for page in pages:
        with open(os.path.join(SOURCE_DIR, "examples", page)) as f:
            text = f.read()
        assert f"```html\n{text}```\n" in readme, page
        assert f"[`examples/{page}`](examples/{page})" in readme, page


def readme_commands(readme):
    """The command lines of the README's shell blocks, comments left out."""
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", readme, re.S):
        for line in block.replace("\\\n", " ").splitlines():
            command = re.sub(r"\s+", " ", re.sub(r"(^|\s+)#.*$", "", line)).strip()
            if command:
                commands.append(command)
    return commands


# How each command of the README is checked: "configure" runs its cmake configure step in a
# fresh folder, "package" matches its .deb name, "curl" and "bridge" run it against a
# bridge on a port of the system's choosing, "usage" compares it with the script's --help, "install" is run by
# test_install.py (which owns installing from the build folder). None: it needs what a
# test cannot have here (root, a desktop session, a wallet, a Mac) or runs until stopped, or it is
# a step of scripts/test.sh itself (the kernel tier and its booted system, the arm64 cross-build).
README_COMMANDS = {
    "scripts/run.sh": None,
    "scripts/test.sh": None,
    "cmake -S . -B build -G Ninja && cmake --build build": "configure",
    "brew install cmake ninja pkg-config boost hidapi nghttp2 spdlog fmt cli11 nlohmann-json": None,
    "cmake --preset default && cmake --build --preset default": None,
    "cmake --install build --prefix ~/.local --strip": None,
    "cp ~/.local/Library/LaunchAgents/example.korvel.bridge.plist ~/Library/LaunchAgents/": None,
    "launchctl bootstrap gui/$(id -u) ~/Library/LaunchAgents/example.korvel.bridge.plist": None,
    "cd build && cpack -G DEB && sudo apt install ./korvel-bridge_1.5.0-1_*.deb": "package",
    "sudo cmake --install build --prefix /usr/local --strip": "install",
    "systemctl --user start korvel-bridge.socket": None,
    "systemctl --user disable --now korvel-bridge": None,
    "sudo apt remove korvel-bridge": None,
    "systemctl --user disable --now korvel-bridge.socket korvel-bridge": None,
    "sudo xargs -d '\\n' rm -f -- < build/install_manifest.txt": "install",
    "sudo udevadm control --reload && sudo udevadm trigger": None,
    "systemctl --user status korvel-bridge.socket korvel-bridge": None,
    "systemctl --user enable --now korvel-bridge": None,
    "systemctl --user mask --now korvel-bridge.socket": None,
    "journalctl --user -u korvel-bridge": None,
    "curl http://127.0.0.1:8178/api/v1/devices": "curl",
    "scripts/virtual-wallet.sh [--port N] [--wallets N] [--echo] [--press-after MS|never]": "usage",
    "scripts/virtual-wallet.sh [--port N] plug|unplug|press|fail-reads|fail-opens|mend N": "usage",
    "cmake -S . -B build -G Ninja -DKORVEL_BUILD_TESTS=OFF -DKORVEL_COMPANY_DOMAIN=wallet-maker.example "
    '-DKORVEL_WEB_DOMAINS="a.example;b.example"': "configure",
    "cmake --build build": None,
    "cd build && cpack -G DEB": "package",
    "KORVEL_LOG=debug korvel-bridge": "bridge",
    "KORVEL_LOG=info,korvel_bridge::usb=debug korvel-bridge": "bridge",
    "KORVEL_LOG=korvel_bridge::web=trace korvel-bridge": "bridge",
    "tests/kernel/run.sh": None,
    "tests/kernel/system/run.sh": None,
    "scripts/install-deps.sh --cross-arm64": None,
    "cmake --preset arm64 && cmake --build --preset arm64": None,
    "ctest --preset arm64": None,
    "cd build-arm64 && cpack -G DEB": None,
}


def test_every_readme_command_has_its_check(readme):
    assert sorted(readme_commands(readme)) == sorted(README_COMMANDS)


def checked(kind):
    return [command for command, check in README_COMMANDS.items() if check == kind]


@pytest.mark.parametrize("command", checked("configure"))
def test_readme_configure_commands_work(command, tmp_path):
    if not SOURCE_DIR:
        pytest.skip("KORVEL_SOURCE_DIR is not set (run through ctest)")
    if os.environ.get("KORVEL_SANITIZE"):
        pytest.skip("configuring does not depend on the sanitizers: checked in the normal build")
    configure = shlex.split(command.split(" && ")[0])
    assert configure[:5] == ["cmake", "-S", ".", "-B", "build"]
    result = subprocess.run(configure[:3] + ["-B", str(tmp_path / "build")] + configure[5:], cwd=SOURCE_DIR,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("command", checked("package"))
def test_readme_package_names_match_what_cpack_makes(command):
    if not BUILD_DIR:
        pytest.skip("KORVEL_BUILD_DIR is not set (run through ctest)")
    if not shutil.which("dpkg"):
        pytest.skip("dpkg is not installed")
    with open(os.path.join(BUILD_DIR, "CPackConfig.cmake")) as f:
        config = dict(re.findall(r'^set\((CPACK_\w+) "([^"]*)"\)$', f.read(), re.M))
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    made = f"korvel-bridge_{config['CPACK_PACKAGE_VERSION']}-{config['CPACK_DEBIAN_PACKAGE_RELEASE']}_{arch}.deb"
    assert config["CPACK_DEBIAN_FILE_NAME"] == "DEB-DEFAULT"
    for name in re.findall(r"\./(korvel-bridge_\S+\.deb)", command):
        assert fnmatch.fnmatch(made, name), (made, name)
    # The packagers' block names the file in its comment; the text around it too.
    assert f"korvel-bridge_{config['CPACK_PACKAGE_VERSION']}-{config['CPACK_DEBIAN_PACKAGE_RELEASE']}_<arch>.deb" \
        in readme_text()


def readme_text():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        return f.read()


@pytest.mark.parametrize("command", checked("bridge"))
def test_readme_log_filters_start_the_bridge_without_a_warning(command, start_bridge):
    variable, _, binary = command.partition(" ")
    name, _, value = variable.partition("=")
    assert binary == "korvel-bridge"
    b = start_bridge(env={name: value})
    assert "invalid logging spec" not in b.stderr()


def test_readme_curl_lists_the_devices(readme, start_bridge):
    if not shutil.which("curl"):
        pytest.skip("curl is not installed")
    b = start_bridge(preload_fake=True)
    [command] = checked("curl")
    result = subprocess.run(shlex.split(command.replace(":8178", f":{b.port}")), capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 0 and result.stdout == '{"devices":[]}', result.stdout + result.stderr


def test_readme_virtual_wallet_usage_is_the_scripts():
    if not SOURCE_DIR:
        pytest.skip("KORVEL_SOURCE_DIR is not set (run through ctest)")
    # The forms in the README's order, which is the usage's: running the bridge, then acting on it.
    command, *others = checked("usage")
    result = subprocess.run(["scripts/virtual-wallet.sh", "--help"], cwd=SOURCE_DIR, capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == 0
    assert result.stdout.splitlines()[0] == f"usage: {command}"
    assert [line.strip() for line in result.stdout.splitlines()[1:1 + len(others)]] == others
    for misuse in (["--wallets", "many"], ["press"], ["--echo", "press", "1"], ["press", "0"], ["press", "1", "2"]):
        wrong = subprocess.run(["scripts/virtual-wallet.sh", *misuse], cwd=SOURCE_DIR, capture_output=True,
                               text=True, timeout=10)
        assert wrong.returncode == 1 and wrong.stderr.startswith(f"usage: {command}"), misuse
