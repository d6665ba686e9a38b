"""Shared fixtures for the black-box suite: the built relay binary, run as a subprocess."""

import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import threading
import time

import pytest

import pki
import wire


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out the relay's 10 s keep-alive or stop timers, or its 30 s request limit")


@pytest.fixture(scope="session")
def relay_binary() -> pathlib.Path:
    path = os.environ.get("HALVETRA_BINARY")
    if not path:
        pytest.fail("HALVETRA_BINARY is not set; run the suite through ctest or make test")
    return pathlib.Path(path)


@pytest.fixture
def run_relay(relay_binary, tmp_path):
    """Runs the relay to its end with the given arguments; returns the finished process.

    The working directory defaults to a fresh temporary folder, so no stray
    environment file is picked up.
    """

    def run(*args, cwd=None, timeout=30, argv0=None, env=None):
        # argv0 lets a test call the program by another name than its path. An env
        # value of None removes the variable.
        environment = {**os.environ, **UNMANAGED, **(env or {})}
        return subprocess.run(
            [argv0 or str(relay_binary), *args],
            executable=relay_binary,
            cwd=cwd or tmp_path,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
            env={name: value for name, value in environment.items() if value is not None},
        )

    return run


def free_port() -> int:
    """A port nothing listens on: the kernel picks it, we let it go for the relay to take."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def has_ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not has_ipv6_loopback(), reason="this machine has no IPv6 loopback (::1)")


def machine_name() -> str:
    """The name the relay prints after its banner: a pretty name set for the machine, else the host name."""
    try:
        text = pathlib.Path("/etc/machine-info").read_text()
    except OSError:
        text = ""
    pretty = ""
    for line in text.splitlines():
        if line.startswith("PRETTY_HOSTNAME="):
            pretty = "".join(shlex.split(line.removeprefix("PRETTY_HOSTNAME=")))
    return pretty or socket.gethostname()


# A suite run by a service manager must not have the relays it starts report to that
# manager; a test that wants them to names its own socket.
UNMANAGED = {"NOTIFY_SOCKET": None, "WATCHDOG_USEC": None, "WATCHDOG_PID": None}


# Every run starts with these two lines, whatever the command.
BANNER = ["launchHalvetra", machine_name()]


def assert_switch_refused(run_relay, variable: str, value: str):
    """A switch set to neither on nor off ends the start with exit 1 and the line that says so."""
    result = run_relay("serve", "--bind", f"127.0.0.1:{free_port()}", env={variable: value})
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[:2] == BANNER
    assert lines[-1] == f'error main : {variable}: "{value}" is neither on nor off', lines
    assert not any("Server starting" in line for line in lines)

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}"
NOTICE = re.compile(
    rf"{STAMP} notice net\.halvetra\.application : "
    r"Server starting on (?P<address>https?://\S+|https?\+unix: .+)"
)

# "http://HOST:PORT", an IPv6 host in brackets.
TCP_ADDRESS = re.compile(r"https?://(?:\[(?P<ipv6>[^\]]+)\]|(?P<host>[^:/]+)):(?P<port>\d+)")


def host_and_port(address: str) -> tuple[str, int]:
    """Where a client reaches the TCP address a start line names; a wildcard host by loopback."""
    match = TCP_ADDRESS.fullmatch(address)
    assert match, address
    host = match["ipv6"] or match["host"]
    return {"0.0.0.0": "127.0.0.1", "::": "::1"}.get(host, host), int(match["port"])


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory) -> pki.LocalCa:
    return pki.LocalCa(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def server_pair(test_ca) -> pki.Pair:
    return test_ca.server_pair("localhost", serial=1001)


def tls_environment(pair: pki.Pair) -> dict:
    return {"HALVETRA_TLS_CERTIFICATE": str(pair.certificate), "HALVETRA_TLS_PRIVATE_KEY": str(pair.key)}


@pytest.fixture
def unused_port() -> int:
    return free_port()


def wait_until_stoppable(pid: int, timeout: float = 5.0):
    # The stop handlers come right after the bind; a signal before them would end the
    # process outright. The kernel shows which signals a process catches.
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    deadline = time.monotonic() + timeout
    while True:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
        caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M)[1], 16)
        if caught & wanted == wanted:
            return
        if time.monotonic() >= deadline:
            pytest.fail("relay never installed its SIGINT and SIGTERM handlers")
        time.sleep(0.01)


class Relay:
    """A relay running in the background, its standard output gathered line by line."""

    def __init__(
        self,
        proc: subprocess.Popen,
        port: int | None,
        stderr_path: pathlib.Path,
        unix_socket: pathlib.Path | None = None,
    ):
        self.proc = proc
        self.host = "127.0.0.1"
        self.port = port
        self.unix_socket = unix_socket
        self._stderr_path = stderr_path
        self._lines: list[str] = []
        self._eof = False
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._sockets: list[socket.socket] = []

    def _read(self):
        for raw in self.proc.stdout:
            with self._changed:
                self._lines.append(raw.decode(errors="replace").removesuffix("\n"))
                self._changed.notify_all()
        with self._changed:
            self._eof = True
            self._changed.notify_all()

    def wait_for_line(self, pattern: re.Pattern, timeout: float = 5.0) -> re.Match:
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines:
                    if match := pattern.fullmatch(line):
                        return match
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    pytest.fail(f"no line matching {pattern.pattern!r}; output so far: {self._lines!r}")
                self._changed.wait(left)

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ws://{host}:{self.port}/"

    def lines(self) -> list[str]:
        with self._changed:
            return list(self._lines)

    def wait_until(self, check, timeout: float = 5.0, what: str = "") -> list[str]:
        """Waits until `check` holds for the output so far; returns that output."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not check(self._lines):
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    pytest.fail(f"never saw {what or check}; output so far: {self._lines[-50:]!r}")
                self._changed.wait(left)
            return list(self._lines)

    def wait_for_count(self, line: str, count: int, timeout: float = 5.0) -> list[str]:
        """Waits until this very line has been written `count` times or more."""
        return self.wait_until(lambda lines: lines.count(line) >= count, timeout, f"{count} x {line!r}")

    def open_connections(self) -> int:
        """TCP connections the relay holds, from the kernel's tables; its listener does not count."""
        return sum(not sock.listening for sock in wire.tcp_sockets(self.proc.pid))

    def wait_for_connections(self, count: int, timeout: float = 5.0):
        deadline = time.monotonic() + timeout
        while (held := self.open_connections()) != count:
            if time.monotonic() >= deadline:
                pytest.fail(f"relay holds {held} connections, not {count}")
            time.sleep(0.01)

    def wait_until_accepting(self, timeout: float = 5.0):
        # For a port given, the start-up notice comes before the bind, so the port may still
        # refuse for a moment.
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._open(timeout=1).close()
                return
            except OSError as error:
                if time.monotonic() >= deadline or self.proc.poll() is not None:
                    where = self.unix_socket or f"port {self.port}"
                    pytest.fail(f"relay not accepting on {where}: {error}; output: {self._lines!r}")
                time.sleep(0.02)

    def wait_until_probe_let_go(self, timeout: float = 30.0):
        """Until the relay has closed the connection wait_until_accepting made, so a test that
        counts the relay's connections does not count it while it goes."""
        if self.port is None:
            return
        deadline = time.monotonic() + timeout
        while any(not sock.listening and sock.port == self.port for sock in wire.tcp_sockets(self.proc.pid)):
            if time.monotonic() >= deadline:
                pytest.fail("relay still holds its start-up probe's connection")
            time.sleep(0.01)

    def wait_until_stoppable(self, timeout: float = 5.0):
        wait_until_stoppable(self.proc.pid, timeout)

    def _open(self, timeout: float) -> socket.socket:
        if self.unix_socket is None:
            return socket.create_connection((self.host, self.port), timeout=timeout)
        sock = socket.socket(socket.AF_UNIX)
        sock.settimeout(timeout)
        try:
            sock.connect(str(self.unix_socket))
        except OSError:
            sock.close()
            raise
        return sock

    def connect(self, timeout: float = 5.0) -> socket.socket:
        sock = self._open(timeout)
        self._sockets.append(sock)
        return sock

    def close_clients(self):
        for sock in self._sockets:
            sock.close()

    def wait(self, timeout: float = 5.0) -> int:
        """Waits for the process to end by itself; kills it by pid if it does not."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            pytest.fail(f"relay still running {timeout} s after it was asked to stop; killed")

    killed = False

    def kill(self):
        """Ends the relay with SIGKILL, as a crash would; its stop then expects no clean exit."""
        self.killed = True
        self.proc.kill()
        self.proc.wait(5)

    def stop(self, timeout: float = 5.0) -> list[str]:
        """Interrupts the relay, checks it ends cleanly, and returns all it wrote to stdout."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        code = self.wait(timeout)
        self._reader.join(timeout)
        assert code == 0 or self.killed, f"relay exited with {code}; stderr: {self._stderr_path.read_text()!r}"
        with self._changed:
            return list(self._lines)


@pytest.fixture
def start_relay(relay_binary, tmp_path):
    """Starts relays that are up and accepting; each is interrupted at teardown and must exit 0.

    The command line is `BEFORE... serve LISTEN... ARGS...`. LISTEN defaults to a bind on
    127.0.0.1 and port 0, so the relay takes a port no other process can have taken first;
    "{port}" in it stands for a free port found beforehand. The start line sets the relay's
    `host` and `port`. With `unix_socket` the relay listens on that path instead. An `env` value of None removes the variable.
    `launcher` words go before the binary, for a wrapper that ends by exec-ing it (the
    process, and so its pid, stays the relay's).
    """
    started: list[Relay] = []

    def start(
        args=(),
        env=None,
        cwd=None,
        *,
        before=(),
        listen=("--bind", "127.0.0.1:0"),
        unix_socket=None,
        launcher=(),
    ) -> Relay:
        if unix_socket:
            listen = ("--unix-socket", str(unix_socket))
        port = free_port() if any("{port}" in word for word in listen) else None
        words = [*before, "serve", *(word.format(port=port) for word in listen), *args]
        environment = {**os.environ, **UNMANAGED, **(env or {})}
        environment = {name: value for name, value in environment.items() if value is not None}
        stderr_path = tmp_path / f"relay-{len(started)}.stderr"
        with stderr_path.open("wb") as stderr:
            proc = subprocess.Popen(
                [*launcher, str(relay_binary), *words],
                cwd=cwd or tmp_path,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=stderr,
                env=environment,
            )
        relay = Relay(proc, port, stderr_path, unix_socket)
        started.append(relay)
        address = relay.wait_for_line(NOTICE)["address"]
        if not unix_socket:
            relay.host, relay.port = host_and_port(address)
        relay.wait_until_accepting()
        relay.wait_until_probe_let_go()
        relay.wait_until_stoppable()
        return relay

    yield start
    for relay in started:
        relay.close_clients()
        try:
            if relay.port is not None and relay.proc.poll() is None:
                # A WebSocket still open would hold the stop up for 10 s, so let the relay
                # see every close before it is interrupted.
                relay.wait_for_connections(0)
        finally:
            relay.stop()


@pytest.fixture
def relay(start_relay) -> Relay:
    return start_relay()


@pytest.fixture
def redis_server(tmp_path):
    """Starts redis-servers of the test's own on free ports; each is killed at teardown."""
    import redis_server as redis

    started = []

    def start(password=None):
        server = redis.RedisServer(tmp_path / f"redis-{len(started)}", free_port(), password)
        started.append(server)
        return server.start()

    yield start
    for server in started:
        server.stop()
