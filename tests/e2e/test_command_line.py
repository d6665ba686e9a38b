"""The command line: commands, help, serve options, errors, and the environment files."""

import os
import pathlib
import re
import socket
import struct
import subprocess
import tempfile

import pytest

import wire
from conftest import BANNER, NOTICE, STAMP, needs_ipv6

DEFAULT_PORT = 29200
ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r"project\(halvetra VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())[1]

MAIN_HELP = """\
Usage: {prog} <command>

Commands:
    boot Boots the application's providers.
  routes Displays all registered routes.
   serve Begins serving the app over HTTP.

Use `{prog} <command> [--help,-h]` for more information on a command.
"""

SERVE_HELP = (
    # The usage line really ends in a blank.
    "Usage: {prog} serve [--hostname,-H] [--port,-p] [--bind,-b] [--unix-socket] \n"
    "\n"
    "Begins serving the app over HTTP.\n"
    "\n"
    "Options:\n"
    "     hostname Set the hostname the server will run on.\n"
    "         port Set the port the server will run on.\n"
    "         bind Convenience for setting hostname and port together.\n"
    "  unix-socket Set the path for the unix domain socket file the server will bind to.\n"
)

ROUTES = "+-----+---+\n| GET | / |\n+-----+---+\n"

ENV_FILES = {
    ".env.production": "WHO=prod\n",
    ".env.development": "WHO=dev\n",
    ".env.testing": "WHO=test\n",
    ".env.Prod": "WHO=Prod\n",
    ".env": "WHO=base\nONLY=base\n",
}


def listening_addresses(pid: int, ipv6: bool = False) -> set[tuple[str, int]]:
    """The IPv4 (or IPv6) addresses the process listens on, read from the kernel rather than its log."""
    return {(sock.host, sock.port) for sock in wire.tcp_sockets(pid) if sock.listening and sock.ipv6 == ipv6}



def live_environment(pid: int) -> dict[str, str]:
    """The process's environment as it is now.

    /proc/PID/environ only shows the block the process was started with, not what it
    set since, so this follows libc's `environ` pointer through /proc/PID/mem.
    """
    for line in pathlib.Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split()
        # The mapping at file offset 0 is where libc's symbol addresses count from.
        is_libc = len(fields) == 6 and re.search(r"/libc(?:-[\d.]+)?\.so(?:\.\d+)*$", fields[5])
        if is_libc and int(fields[2], 16) == 0:
            base, libc = int(fields[0].split("-")[0], 16), fields[5]
            break
    else:
        pytest.fail(f"libc not found in the maps of {pid}")
    symbols = subprocess.run(["nm", "-D", "--defined-only", libc], capture_output=True, text=True, check=True)
    offset = int(re.search(r"^([0-9a-f]+) \w environ\b", symbols.stdout, re.M)[1], 16)

    pointer = struct.Struct("@P")
    try:
        mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
    except PermissionError as error:
        pytest.skip(f"cannot read the relay's memory: {error}")
    with mem:

        def read(address: int, size: int) -> bytes:
            mem.seek(address)
            return mem.read(size)

        def read_string(address: int) -> bytes:
            text = b""
            while b"\0" not in text:
                # Never read past the page end: the next page may be unmapped.
                text += read(address + len(text), 4096 - (address + len(text)) % 4096)
            return text[: text.index(b"\0")]

        found = {}
        [entry] = pointer.unpack(read(base + offset, pointer.size))
        while True:
            [string] = pointer.unpack(read(entry, pointer.size))
            if not string:
                return found
            name, _, value = read_string(string).decode().partition("=")
            found.setdefault(name, value)
            entry += pointer.size


def assert_failed_with(done, *lines: str):
    """Exit status 1 and exactly these lines, each a pattern, after the banner."""
    assert done.returncode == 1, done.stdout
    assert done.stdout.endswith("\n")
    pattern = "\n".join([*map(re.escape, BANNER), *lines]) + "\n"
    assert re.fullmatch(pattern, done.stdout), done.stdout


def bind_failure(address: str, error: str) -> list[str]:
    text = re.escape(error)
    return [
        rf"{STAMP} notice net\.halvetra\.application : Server starting on {re.escape(address)}",
        rf"{STAMP} error net\.halvetra\.application : {text}",
        rf"error main : {text}",
    ]


@pytest.fixture
def socket_path():
    # A socket path may not pass 107 bytes, which pytest's own folders can.
    with tempfile.TemporaryDirectory(prefix="halvetra-") as folder:
        yield pathlib.Path(folder) / "relay.sock"


@pytest.mark.parametrize(
    "argv0, args, output",
    [
        pytest.param(None, ["--help"], MAIN_HELP, id="help"),
        pytest.param(None, ["-h"], MAIN_HELP, id="h"),
        pytest.param("some/where/hv", ["--help"], MAIN_HELP, id="help-names-argv0"),
        pytest.param(None, ["serve", "--help"], SERVE_HELP, id="serve-help"),
        pytest.param(None, ["serve", "-h"], SERVE_HELP, id="serve-h"),
        pytest.param(None, ["--help", "serve"], SERVE_HELP, id="help-serve"),
        pytest.param(None, ["-h", "serve"], SERVE_HELP, id="h-serve"),
        pytest.param("some/where/hv", ["serve", "--help"], SERVE_HELP, id="serve-help-names-argv0"),
        pytest.param(None, ["boot"], "Done.\n", id="boot"),
        pytest.param(None, ["--autocomplete"], "serve routes boot\n", id="autocomplete"),
        pytest.param(
            None, ["--autocomplete", "serve", "--port"], "serve routes boot\n", id="autocomplete-ignores-rest"
        ),
        pytest.param(None, ["routes"], ROUTES, id="routes"),
    ],
)
def test_command_prints_its_output_and_exits_0(run_relay, relay_binary, argv0, args, output):
    # None of these may serve: the run would then hang until its timeout.
    done = run_relay(*args, argv0=argv0, timeout=10)
    prog = argv0 or str(relay_binary)
    assert (done.returncode, done.stdout) == (0, "".join(f"{line}\n" for line in BANNER) + output.format(prog=prog))


SUGGEST_SERVE = "\n\nDid you mean this?\n\n\tserve"


@pytest.mark.parametrize(
    "args, text",
    [
        pytest.param(["serv"], "Unknown command `serv`" + SUGGEST_SERVE, id="one-edit-away"),
        pytest.param(["ser"], "Unknown command `ser`" + SUGGEST_SERVE, id="two-edits-away"),
        pytest.param(["se"], "Unknown command `se`", id="three-edits-away"),
        pytest.param(["xyzzyq"], "Unknown command `xyzzyq`", id="nothing-near"),
        pytest.param(["--port", "8080"], "Unknown command `--port`", id="option-in-first-place"),
        pytest.param(
            ["serve", "--port", "abc"], "Could not convert option for `port` to Int", id="port-not-a-number"
        ),
        pytest.param(
            ["serve", "--port", "-1"], "unknownInput: Input not recognized: --port -1", id="value-starting-with-dash"
        ),
        # A backslash lets the value through, to be judged as a port.
        pytest.param(["serve", "--port", "\\-1"], "Could not convert option for `port` to Int", id="port-negative"),
        pytest.param(["serve", "--port", "65536"], "Could not convert option for `port` to Int", id="port-above-range"),
        pytest.param(["serve", "-p", "70000"], "Could not convert option for `port` to Int", id="short-port-above-range"),
        pytest.param(
            ["serve", "--bind", "127.0.0.1:65537"], "Could not convert option for `bind` to Int", id="bind-port-above-range"
        ),
        pytest.param(
            ["serve", "--bind", "[::1]:70000"], "Could not convert option for `bind` to Int", id="bind-ipv6-port-above-range"
        ),
        pytest.param(["serve", "--bind", "70000"], "Could not convert option for `bind` to Int", id="bind-lone-number"),
        # Read as before, the first would bind 39123 and the second 29200.
        pytest.param(
            ["serve", "--bind", "127.0.0.1:80:39123"], "Could not convert option for `bind` to Int", id="bind-two-ports"
        ),
        pytest.param(
            ["serve", "--bind", "127.0.0.2:x"], "Could not convert option for `bind` to Int", id="bind-port-not-a-number"
        ),
        # It would name an abstract socket of NUL bytes.
        pytest.param(
            ["serve", "--unix-socket", ""], "Could not convert option for `unix-socket` to String", id="unix-socket-empty"
        ),
        pytest.param(["serve", "--version"], "unknownInput: Input not recognized: --version", id="version-after-serve"),
        pytest.param(["--env", "prod", "--version"], "Unknown command `--version`", id="version-not-first"),
        pytest.param(["serve", "stray"], "unknownInput: Input not recognized: stray", id="stray-word"),
        pytest.param(
            ["serve", "--bind", "127.0.0.1:{port}", "--port", "1"], "incompatibleFlags", id="bind-with-port"
        ),
        pytest.param(
            ["serve", "--unix-socket", "relay.sock", "--hostname", "h"],
            "incompatibleFlags",
            id="unix-socket-with-hostname",
        ),
        pytest.param(
            ["serve", "--bind", "127.0.0.1:{port}", "-NSDocumentRevisionsDebugMode", "YES"],
            "unknownInput: Input not recognized: -NSDocumentRevisionsDebugMode YES",
            id="system-pair-not-in-front",
        ),
    ],
)
def test_error_is_logged_once_then_reported_last_and_exits_1(run_relay, unused_port, args, text):
    done = run_relay(*(word.format(port=unused_port) for word in args), timeout=10)
    # No start-up notice: it never got as far as listening.
    assert_failed_with(
        done,
        rf"{STAMP} error net\.halvetra\.application : {re.escape(text)}",
        rf"error main : {re.escape(text)}",
    )


NOT_AN_ORIGIN = '"{}" is not an origin (scheme://host[:port]): {}'


@pytest.mark.parametrize(
    "value, problem",
    [
        pytest.param("", "no origin is listed", id="empty"),
        pytest.param(
            "http://a.example, http://b.example/chat",
            NOT_AN_ORIGIN.format("http://b.example/chat", "it has a path"),
            id="path",
        ),
        pytest.param(
            "https://*.a.example",
            NOT_AN_ORIGIN.format("https://*.a.example", "wildcards are not allowed"),
            id="wildcard",
        ),
        pytest.param(
            "http://a.example,,http://b.example",
            "an entry is empty (two commas in a row, or one at an end)",
            id="empty-entry",
        ),
    ],
)
def test_allowed_origins_that_are_not_origins_end_the_start(run_relay, unused_port, value, problem):
    done = run_relay(
        "serve", "--bind", f"127.0.0.1:{unused_port}", env={"HALVETRA_ALLOWED_ORIGINS": value}, timeout=10
    )
    text = re.escape(f"HALVETRA_ALLOWED_ORIGINS: {problem}")
    # No start-up notice: it never got as far as listening.
    assert_failed_with(done, rf"{STAMP} error net\.halvetra\.application : {text}", rf"error main : {text}")


def test_allowed_origins_may_come_from_an_environment_file(run_relay, unused_port, tmp_path):
    (tmp_path / ".env").write_text("HALVETRA_ALLOWED_ORIGINS=*\n")
    done = run_relay(
        "serve", "--bind", f"127.0.0.1:{unused_port}", env={"HALVETRA_ALLOWED_ORIGINS": None}, timeout=10
    )
    text = re.escape("HALVETRA_ALLOWED_ORIGINS: " + NOT_AN_ORIGIN.format("*", "wildcards are not allowed"))
    assert_failed_with(done, rf"{STAMP} error net\.halvetra\.application : {text}", rf"error main : {text}")


@pytest.mark.parametrize("args", [["--help"], ["serve", "--help"], ["routes"], ["boot"], ["--autocomplete"]])
def test_only_serve_reads_the_allowed_origins(run_relay, args):
    unset = run_relay(*args, env={"HALVETRA_ALLOWED_ORIGINS": None}, timeout=10)
    malformed = run_relay(*args, env={"HALVETRA_ALLOWED_ORIGINS": "*"}, timeout=10)
    assert (malformed.returncode, malformed.stdout) == (0, unset.stdout)


@pytest.mark.parametrize(
    "listen, host",
    [
        pytest.param(["-b", "127.0.0.1:{port}"], "127.0.0.1", id="bind"),
        pytest.param(["--bind", ":127.0.0.1::{port}:"], "127.0.0.1", id="bind-empty-pieces-dropped"),
        pytest.param(["--port", "{port}"], "0.0.0.0", id="port-alone-keeps-any-host"),
        pytest.param(["-p", "{port}", "-H", "127.0.0.1"], "127.0.0.1", id="short-port-and-hostname"),
        pytest.param(["--hostname", "127.0.0.1", "--port", "{port}"], "127.0.0.1", id="hostname-and-port"),
    ],
)
def test_listens_where_the_options_say(start_relay, listen, host):
    relay = start_relay(listen=listen)
    assert listening_addresses(relay.proc.pid) == {(host, relay.port)}
    lines = relay.stop()
    assert NOTICE.fullmatch(lines[2])["address"] == f"http://{host}:{relay.port}"


@pytest.mark.parametrize(
    "args, host, address",
    [
        pytest.param([], "0.0.0.0", "0.0.0.0", id="serve-is-the-default-command"),
        pytest.param(["serve", "--bind", "127.0.0.1"], "127.0.0.1", "127.0.0.1", id="bind-without-port"),
        pytest.param(["serve", "--hostname", "127.0.0.1"], "127.0.0.1", "127.0.0.1", id="hostname-alone"),
        pytest.param(["serve", "--bind", "[::1]"], "::1", "[::1]", id="bind-ipv6-without-port", marks=needs_ipv6),
        pytest.param(["serve", "--hostname", "::1"], "::1", "[::1]", id="hostname-ipv6", marks=needs_ipv6),
    ],
)
def test_without_a_port_it_takes_the_default_one(run_relay, args, host, address):
    # We hold the default port ourselves, so the test needs it free only for us; the
    # relay's failure to bind shows it went for that port.
    ipv6 = ":" in host
    with socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("::1" if ipv6 else "127.0.0.1", DEFAULT_PORT))
            holder.listen()
        except OSError as error:
            pytest.skip(f"cannot hold port {DEFAULT_PORT}: {error}")
        done = run_relay(*args, timeout=10)

    in_use = f"bind {address}:{DEFAULT_PORT}: Address already in use (errno: 98)"
    assert_failed_with(done, *bind_failure(f"http://{address}:{DEFAULT_PORT}", in_use))


@pytest.mark.parametrize(
    "listen, ipv6",
    [
        pytest.param(["--bind", "127.0.0.1:0"], False, id="bind"),
        pytest.param(["--hostname", "127.0.0.1", "--port", "0"], False, id="hostname-and-port"),
        pytest.param(["--bind", "[::1]:0"], True, id="bind-ipv6", marks=needs_ipv6),
    ],
)
def test_port_0_start_line_names_the_port_it_got(start_relay, listen, ipv6):
    # The fixture reads host and port from the start line and connects there.
    relay = start_relay(listen=listen)
    assert relay.port != 0
    assert listening_addresses(relay.proc.pid, ipv6) == {(relay.host, relay.port)}
    client = relay.connect()
    client.sendall(b"GET /index.html HTTP/1.1\r\n\r\n")
    assert wire.Connection(client).head().startswith(b"HTTP/1.1 404 Not Found\r\n")
    lines = relay.stop()
    host = f"[{relay.host}]" if ipv6 else relay.host
    assert NOTICE.fullmatch(lines[2])["address"] == f"http://{host}:{relay.port}"


@needs_ipv6
def test_serves_ipv6_on_a_given_port(start_relay):
    relay = start_relay(listen=["--bind", "[::1]:{port}"])
    assert (relay.host, listening_addresses(relay.proc.pid, ipv6=True)) == ("::1", {("::1", relay.port)})
    client = relay.connect()
    client.sendall(b"GET /index.html HTTP/1.1\r\n\r\n")
    assert wire.Connection(client).head().startswith(b"HTTP/1.1 404 Not Found\r\n")


@pytest.mark.parametrize(
    "args, address, error",
    [
        # Port 0 that cannot be had: the start line comes before the error, as 0. No
        # interface holds 192.0.2.1 (an address kept for documentation), so nothing is sent.
        pytest.param(
            ["--bind", "192.0.2.1:0"],
            "http://192.0.2.1:0",
            "bind 192.0.2.1:0: Cannot assign requested address (errno: 99)",
            id="port-0-not-local",
        ),
        pytest.param(
            ["--unix-socket", "{missing}/relay.sock"],
            "http+unix: {missing}/relay.sock",
            "bind {missing}/relay.sock: No such file or directory (errno: 2)",
            id="socket-in-missing-folder",
        ),
    ],
)
def test_failed_bind_names_its_address(run_relay, tmp_path, args, address, error):
    missing = tmp_path / "missing"
    done = run_relay("serve", *(word.format(missing=missing) for word in args), timeout=10)
    assert_failed_with(done, *bind_failure(address.format(missing=missing), error.format(missing=missing)))


@pytest.mark.parametrize("args", [["--version"], ["--version", "serve", "--port", "1"]])
def test_version_comes_alone_and_first(run_relay, args):
    # Alone: no banner, and the rest of the line is never read.
    done = run_relay(*args, timeout=10)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"halvetra {VERSION}\n", "")


def test_serves_over_a_unix_socket_and_removes_it_at_shutdown(start_relay, socket_path):
    relay = start_relay(unix_socket=socket_path)
    assert listening_addresses(relay.proc.pid) == set()
    client = relay.connect()
    client.sendall(b"GET /index.html HTTP/1.1\r\n\r\n")
    assert wire.Connection(client).head().startswith(b"HTTP/1.1 404 Not Found\r\n")

    lines = relay.stop()
    assert NOTICE.fullmatch(lines[2])["address"] == f"http+unix: {socket_path}"
    assert not socket_path.exists()


def test_second_relay_on_the_same_socket_fails_and_the_first_serves_on(start_relay, run_relay, socket_path):
    first = start_relay(unix_socket=socket_path)
    done = run_relay("serve", "--unix-socket", str(socket_path), timeout=10)
    in_use = f"bind {socket_path}: Address already in use (errno: 98)"
    assert_failed_with(done, *bind_failure(f"http+unix: {socket_path}", in_use))

    # The loser must have left the winner's socket file alone.
    client = first.connect()
    client.sendall(b"GET /index.html HTTP/1.1\r\n\r\n")
    assert wire.Connection(client).head().startswith(b"HTTP/1.1 404 Not Found\r\n")


@pytest.mark.parametrize(
    "before, args, env, who",
    [
        pytest.param([], [], {}, "dev", id="development-by-default"),
        pytest.param(["--env", "prod"], [], {}, "prod", id="long-option-before-command"),
        pytest.param(["-e", "production"], [], {}, "prod", id="short-option-before-command"),
        pytest.param([], ["--env", "test"], {}, "test", id="long-option-after-command"),
        pytest.param([], ["-e", "testing"], {}, "test", id="short-option-after-command"),
        pytest.param([], [], {"HALVETRA_ENV": "prod"}, "prod", id="variable"),
        pytest.param(["--env", "dev"], [], {"HALVETRA_ENV": "prod"}, "dev", id="option-over-variable"),
        pytest.param(["--env", "Prod"], [], {}, "Prod", id="other-names-kept-as-is"),
        pytest.param(["--env", "staging"], [], {}, "base", id="no-file-for-the-name"),
        pytest.param(["--env", "prod"], [], {"WHO": "outside"}, "outside", id="set-at-launch-wins"),
        pytest.param(
            ["-NSDocumentRevisionsDebugMode", "YES", "--env", "prod"], [], {}, "prod", id="after-a-system-pair"
        ),
    ],
)
def test_environment_files_fill_in_variables(start_relay, tmp_path, before, args, env, who):
    for name, text in ENV_FILES.items():
        (tmp_path / name).write_text(text)
    relay = start_relay(args, env={"HALVETRA_ENV": None, "WHO": None, "ONLY": None, **env}, before=before)
    environ = live_environment(relay.proc.pid)
    # The named file comes first; .env only fills what is still unset.
    assert (environ.get("WHO"), environ.get("ONLY")) == (who, "base")


@pytest.mark.parametrize("make_env", [
    pytest.param(lambda path: path.symlink_to("/dev/zero"), id="link-to-dev-zero"),
    pytest.param(os.mkfifo, id="fifo"),
])
def test_an_environment_file_that_is_no_regular_file_is_skipped(start_relay, tmp_path, make_env):
    """Read as a file, /dev/zero would never end and a FIFO with no writer would never open."""
    (tmp_path / ".env.development").write_text("WHO=dev\n")
    make_env(tmp_path / ".env")
    relay = start_relay(env={"HALVETRA_ENV": None, "WHO": None})
    assert live_environment(relay.proc.pid).get("WHO") == "dev"


@pytest.mark.parametrize(
    "before",
    [
        ["-NSDocumentRevisionsDebugMode", "YES"],
        ["-ApplePersistenceIgnoreState", "NO"],
        # Were only the flag dropped, its value would be taken as the command.
        ["-NSDocumentRevisionsDebugMode", "YES", "-AppleLanguages", "boot"],
    ],
)
def test_leading_system_pairs_are_dropped(start_relay, before):
    relay = start_relay(before=before)
    assert listening_addresses(relay.proc.pid) == {("127.0.0.1", relay.port)}
