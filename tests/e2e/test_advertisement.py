"""The relay announces itself over DNS-SD, as seen from another host on a private link.

Two network namespaces joined by a veth pair stand for hosts A and B. Each has its own
system bus and its own avahi-daemon; a zeroconf browser on B watches the link, so what it
finds has crossed the pair as real mDNS packets. No responder ever runs in the machine's
own namespace and nothing reaches its interfaces. Relays run in the machine's namespace
and reach a host's daemon through that host's bus (DBUS_SYSTEM_BUS_ADDRESS), which a test
may stop and start again, with its daemon, while a relay runs.
"""

import asyncio
import contextlib
import dataclasses
import fcntl
import http.client
import importlib.util
import json
import os
import pathlib
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import websockets

from conftest import BANNER, NOTICE, STAMP, free_port

HERE = pathlib.Path(__file__).parent
SERVICE_TYPE = "_quillodyne._tcp"
ADVERTISED_PORT = 29280
# Probing and announcing take a second or two; a rename after a conflict about twice that.
SETTLE = 15.0
# The log's time stamps always have this length; the stalled runs below count bytes.
STAMP_LIKE = "0000-00-00T00:00:00+0000"
REQUEST = re.compile(rf"{STAMP} info net\.halvetra\.application : request-id=[0-9A-F-]{{36}} GET /")
METRICS_NOTICE = re.compile(rf"{STAMP} notice net\.halvetra\.application : Metrics and health on \S+")
# The relay's waits between attempts to reach the bus (kFirstClientRetryDelay, doubling to
# kMaxClientRetryDelay). The first attempt, at start or once a running client fails, does not wait.
FIRST_RETRY = 1.0
MAX_RETRY = 30.0
# From the daemon's start, or the relay's attempt that finds the bus back if that is later,
# until a browser on the link has the record: probing, announcing and resolving.
REGISTERING = 2.0

BUS_CONFIG = """\
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <!-- A throwaway bus: anyone may own any name and talk to anyone. -->
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """\
[server]
host-name={host_name}
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no

[reflector]
enable-reflector=no
"""

# The daemon keeps its pid file and socket in /run/avahi-daemon. A tmpfs over /run in a
# mount namespace of its own gives each daemon a fresh one and creates nothing on the host.
# -n: no utab entry, which would otherwise leave /run/mount behind on the host.
AVAHI_LAUNCH = 'mount -n -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && exec "$@"'

# The relay takes its name from /etc/machine-info. A read-only overlay on /etc, in a mount
# namespace of the relay's own, adds the file: a bind mount would need it to exist already,
# and the real /etc stays as it is. Everything exec's, so the pid ends up the relay's.
NAMED_LAUNCH = 'dir=$1; shift; mount -n -t overlay overlay -o "lowerdir=$dir:/etc" /etc && exec "$@"'


# --- processes and waiting ---------------------------------------------------------------


def require(*programs: str):
    missing = [program for program in programs if shutil.which(program) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")


def stop_process(proc: subprocess.Popen):
    """Ends a process this module started, by its pid, and reaps it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def poll(check, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not (result := check()):
        if time.monotonic() >= deadline:
            pytest.fail(f"gave up after {timeout} s waiting for {what}")
        time.sleep(0.05)
    return result


def ip(*words: str, check: bool = True) -> subprocess.CompletedProcess:
    done = subprocess.run(["ip", *words], capture_output=True, text=True, timeout=10)
    if check and done.returncode:
        pytest.fail(f"ip {' '.join(words)}: {done.stderr.strip()}")
    return done


def net_namespace(pid: int | str) -> int:
    return os.stat(f"/proc/{pid}/ns/net").st_ino


# --- the simulated hosts ---------------------------------------------------------------


@dataclasses.dataclass
class Host:
    netns: str
    address: str
    host_name: str
    bus: str = ""  # its system bus, as a D-Bus address
    bus_daemon: subprocess.Popen | None = None  # the dbus-daemon
    daemon: subprocess.Popen | None = None  # the avahi-daemon

    @property
    def env(self) -> dict[str, str]:
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.bus}

    @property
    def bus_socket(self) -> pathlib.Path:
        return pathlib.Path(self.bus.removeprefix("unix:path="))


@pytest.fixture(scope="module")
def workdir():
    # Short and under /tmp: bus socket paths must fit in a sockaddr_un.
    path = pathlib.Path(tempfile.mkdtemp(prefix="halvetra-dnssd-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def link():
    """Hosts A and B: two network namespaces, joined by a veth pair and nothing else."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    require("ip", "unshare")
    tag = f"halvetra-{os.getpid()}"
    hosts = {
        "a": Host(f"{tag}-a", "10.77.0.1", "halvetra-a"),
        "b": Host(f"{tag}-b", "10.77.0.2", "halvetra-b"),
    }
    with contextlib.ExitStack() as cleanup:
        for host in hosts.values():
            made = ip("netns", "add", host.netns, check=False)
            if made.returncode:
                pytest.skip(f"`ip netns add` refused: {made.stderr.strip()}")
            # Deleting the namespace takes its end of the pair with it.
            cleanup.callback(ip, "netns", "del", host.netns, check=False)
        a, b = hosts["a"], hosts["b"]
        # Made inside A with its peer put straight into B: neither end is ever on the host.
        ip("-n", a.netns, "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns", b.netns)
        for host in hosts.values():
            ip("-n", host.netns, "addr", "add", f"{host.address}/24", "dev", "veth0")
            ip("-n", host.netns, "link", "set", "lo", "up")
            ip("-n", host.netns, "link", "set", "veth0", "up")
        for host in hosts.values():
            poll(
                lambda: "LOWER_UP" in ip("-n", host.netns, "-o", "link", "show", "veth0").stdout,
                5,
                f"veth0 up in {host.netns}",
            )
        yield hosts


def bus_address(workdir: pathlib.Path, name: str) -> str:
    # The socket alone, as a machine's system bus is named: an address with the guid the
    # bus printed would not fit the same bus started again, which gets a new one.
    return f"unix:path={workdir / name}"


def start_bus(cleanup: contextlib.ExitStack, workdir: pathlib.Path, name: str) -> subprocess.Popen:
    """A private system bus at bus_address(workdir, name), listening once this returns."""
    require("dbus-daemon")
    config = workdir / f"{name}.conf"
    config.write_text(BUS_CONFIG.format(socket=workdir / name))
    log = workdir / f"{name}.log"
    with log.open("wb") as errors:
        proc = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--print-address", f"--config-file={config}"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=errors,
        )
    cleanup.callback(stop_process, proc)
    cleanup.callback(proc.stdout.close)
    # It prints its address once it listens.
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    address = proc.stdout.readline().decode().strip() if ready else ""
    if not address.startswith(bus_address(workdir, name) + ","):
        pytest.fail(f"dbus-daemon gave address {address!r}; its log: {log.read_text(errors='replace')!r}")
    return proc


def start_avahi(cleanup: contextlib.ExitStack, workdir: pathlib.Path, host: Host) -> subprocess.Popen:
    config = workdir / f"avahi-{host.host_name}.conf"
    config.write_text(AVAHI_CONFIG.format(host_name=host.host_name))
    log = workdir / f"avahi-{host.host_name}.log"
    command = ["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", str(config)]
    with log.open("wb") as output:
        proc = subprocess.Popen(
            ["ip", "netns", "exec", host.netns, "unshare", "--mount", "sh", "-c", AVAHI_LAUNCH, "sh", *command],
            env={**os.environ, **host.env},
            stdin=subprocess.DEVNULL,
            stdout=output,
            stderr=subprocess.STDOUT,
        )
    cleanup.callback(stop_process, proc)

    def started():
        text = log.read_text(errors="replace")
        if proc.poll() is not None:
            pytest.fail(f"avahi-daemon in {host.netns} exited with {proc.returncode}: {text!r}")
        return "Server startup complete" in text

    poll(started, 15, f"avahi-daemon in {host.netns}")
    # Each wrapper exec'd, so this pid is the daemon's own, and stopping it stops the daemon.
    assert pathlib.Path(f"/proc/{proc.pid}/comm").read_text().strip() == "avahi-daemon"
    return proc


class Services:
    """Starts and stops the system bus and avahi-daemon of each host; all are stopped at the end."""

    def __init__(self, cleanup: contextlib.ExitStack, workdir: pathlib.Path):
        self._cleanup = cleanup
        self._workdir = workdir

    def start_bus(self, host: Host) -> float:
        """Starts the bus if it is not running; returns when it listened (time.monotonic)."""
        if host.bus_daemon is None or host.bus_daemon.poll() is not None:
            host.bus_daemon = start_bus(self._cleanup, self._workdir, f"bus-{host.host_name}")
        return time.monotonic()

    def start_daemon(self, host: Host) -> float:
        """Starts avahi-daemon if it is not running; returns when its start was complete."""
        if host.daemon is None or host.daemon.poll() is not None:
            host.daemon = start_avahi(self._cleanup, self._workdir, host)
        return time.monotonic()

    def start(self, host: Host):
        self.start_bus(host)
        self.start_daemon(host)

    def stop(self, host: Host, *, bus: bool = True):
        """Stops the bus, then the daemon, which leaves once its bus is gone anyway; or the daemon only."""
        if bus:
            stop_process(host.bus_daemon)
        stop_process(host.daemon)


@pytest.fixture(scope="module")
def services(link, workdir):
    require("dbus-daemon", "avahi-daemon")
    with contextlib.ExitStack() as cleanup:
        yield Services(cleanup, workdir)


@pytest.fixture(scope="module")
def hosts(link, workdir, services):
    """Hosts A and B, each with its own system bus and avahi-daemon."""
    require("avahi-browse", "dbus-send")
    for host in link.values():
        host.bus = bus_address(workdir, f"bus-{host.host_name}")
        services.start(host)
    return link


@pytest.fixture
def host_a(hosts, services):
    """Host A, for a test that stops its bus and daemon: both run again after the test."""
    yield hosts["a"]
    services.start(hosts["a"])


@pytest.fixture(scope="module")
def bare_bus(workdir):
    """A system bus that no avahi-daemon is on."""
    require("dbus-send")
    with contextlib.ExitStack() as cleanup:
        start_bus(cleanup, workdir, "bus-bare")
        yield bus_address(workdir, "bus-bare")


# --- looking: zeroconf on host B, and avahi-browse against a host's daemon ------------------


class Browser:
    """The zeroconf browser on host B; its events gathered as they come."""

    def __init__(self, proc: subprocess.Popen, log: pathlib.Path):
        self.proc = proc
        self._log = log
        self._events: list[dict] = []
        self._eof = False
        self._changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self._events.append(json.loads(line))
                self._changed.notify_all()
        with self._changed:
            self._eof = True
            self._changed.notify_all()

    def mark(self) -> int:
        with self._changed:
            return len(self._events)

    def wait_for(self, check, since: int, what: str, timeout: float = SETTLE) -> dict:
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for event in self._events[since:]:
                    if check(event):
                        return event
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    pytest.fail(
                        f"the browser on host B never saw {what}; events since: {self._events[since:]!r}; "
                        f"its log: {self._log.read_text(errors='replace')[-2000:]!r}"
                    )
                self._changed.wait(left)

    def found(self, name: str, since: int, timeout: float = SETTLE) -> dict:
        """The first resolved sighting of the instance `name`."""
        return self.wait_for(
            lambda e: e["event"] != "removed" and e["name"] == name and "port" in e, since, repr(name), timeout
        )

    def gone(self, name: str, since: int) -> dict:
        return self.wait_for(lambda e: e["event"] == "removed" and e["name"] == name, since, f"{name!r} go away")


@pytest.fixture(scope="module")
def browser(hosts, workdir):
    if importlib.util.find_spec("zeroconf") is None:
        pytest.skip("needs python3-zeroconf")
    host = hosts["b"]
    log = workdir / "browser.log"
    with log.open("wb") as errors:
        browse = [sys.executable, str(HERE / "dnssd_browse.py"), host.address, f"{SERVICE_TYPE}.local."]
        proc = subprocess.Popen(
            ["ip", "netns", "exec", host.netns, *browse],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=errors,
        )
    try:
        browser = Browser(proc, log)
        browser.wait_for(lambda e: e["event"] == "ready", 0, "itself start", timeout=10)
        yield browser
    finally:
        proc.stdin.close()  # it ends when its input does
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            stop_process(proc)
        proc.stdout.close()


@dataclasses.dataclass(frozen=True)
class Listed:
    """One resolved line of `avahi-browse --parsable`."""

    name: str
    domain: str
    host: str
    address: str
    port: int
    txt: str


def unescape(label: bytes) -> str:
    # avahi-browse writes some bytes of a label as \DDD (decimal) and others as \X.
    return re.sub(rb"\\(\d{3}|.)", lambda m: bytes([int(m[1])]) if len(m[1]) == 3 else m[1], label).decode()


def avahi_browse(host: Host) -> set[Listed]:
    """What the daemon of `host` knows of the service type, resolved."""
    done = subprocess.run(
        ["avahi-browse", "--resolve", "--parsable", "--terminate", SERVICE_TYPE],
        env={**os.environ, **host.env},
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=20,
    )
    listed = set()
    for line in done.stdout.splitlines():
        fields = line.split(b";")
        if fields[0] == b"=" and len(fields) >= 10:
            name, domain, host_name, address, port = fields[3], fields[5], fields[6], fields[7], fields[8]
            txt = b";".join(fields[9:]).decode()
            listed.add(Listed(unescape(name), domain.decode(), host_name.decode(), address.decode(), int(port), txt))
    return listed


def wait_listed(host: Host, check, what: str) -> set[Listed]:
    deadline = time.monotonic() + SETTLE
    while not check(listed := avahi_browse(host)):
        if time.monotonic() >= deadline:
            pytest.fail(f"gave up after {SETTLE} s waiting for {what}; avahi-browse lists {listed!r}")
        time.sleep(0.2)
    return listed


# --- relays ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def named(workdir):
    """Launcher words under which the relay sees the given machine name."""
    if os.geteuid() != 0:
        pytest.skip("a mount namespace needs root")
    require("unshare")
    count = 0

    def launcher(name: str) -> list[str]:
        nonlocal count
        count += 1
        folder = workdir / f"etc-{count}"
        folder.mkdir()
        (folder / "machine-info").write_text(f"PRETTY_HOSTNAME={shlex.quote(name)}\n")
        return ["unshare", "--mount", "sh", "-c", NAMED_LAUNCH, "sh", str(folder)]

    probe = subprocess.run([*launcher("probe"), "cat", "/etc/machine-info"], capture_output=True, text=True, timeout=10)
    if probe.returncode or "probe" not in probe.stdout:
        pytest.skip(f"cannot lay an overlay on /etc in a mount namespace: {probe.stderr.strip()}")
    return launcher


class StalledRun:
    """A relay whose standard output has room for its first few lines only.

    A run that fails (or lists its routes) is over in milliseconds, too soon for a browse.
    The pipe it writes to is filled beforehand, so the relay blocks in the write of the line
    after those it was given room for: alive, with all before that done, until released.
    """

    def __init__(self, proc: subprocess.Popen, output: int, filler: int):
        self.proc = proc
        self._output = output
        self._filler = filler

    def release(self, timeout: float = 10.0) -> tuple[int, list[str]]:
        """Drains the pipe so the relay can finish; returns its exit code and its lines."""
        data = b""
        deadline = time.monotonic() + timeout
        while True:
            ready, _, _ = select.select([self._output], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                pytest.fail(f"relay output still open {timeout} s after release: {data[self._filler :]!r}")
            if not (chunk := os.read(self._output, 65536)):
                break
            data += chunk
        return self.proc.wait(timeout), data[self._filler :].decode().splitlines()


@pytest.fixture
def start_stalled(relay_binary, tmp_path):
    runs: list[tuple[subprocess.Popen, int]] = []

    def start(args: list[str], let_through: list[str], *, launcher: list[str], env: dict) -> StalledRun:
        output, write_end = os.pipe()
        try:
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
            size = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
            room = len("".join(line + "\n" for line in let_through).encode())
            filler = size - room
            written = 0
            while written < filler:
                written += os.write(write_end, b"#" * (filler - written))
            with (tmp_path / f"stalled-{len(runs)}.stderr").open("wb") as errors:
                proc = subprocess.Popen(
                    [*launcher, str(relay_binary), *args],
                    cwd=tmp_path,
                    env={**os.environ, **env},
                    stdin=subprocess.DEVNULL,
                    stdout=write_end,
                    stderr=errors,
                )
        except BaseException:
            os.close(output)
            raise
        finally:
            os.close(write_end)
        runs.append((proc, output))
        return StalledRun(proc, output, filler)

    yield start
    for proc, output in runs:
        stop_process(proc)
        os.close(output)


async def exchange(url: str, relay, text: str) -> str:
    """Sends `text` from one client; returns what a second one receives."""
    async with websockets.connect(url, open_timeout=10) as sender, websockets.connect(url, open_timeout=10) as receiver:
        # Both must be counted in first, or the message may go out before the receiver is.
        await asyncio.to_thread(relay.wait_for_count, "websocket connected", 2, 10)
        await sender.send(text)
        return await asyncio.wait_for(receiver.recv(), 5)


def relays_and_writes_only_its_trace(relay, head: list[str], *, metrics: bool = False):
    """Relays a message between two fresh peers, stops the relay, and checks all it wrote."""
    text = '{"type":"offer"}'
    assert asyncio.run(asyncio.wait_for(exchange(relay.url, relay, text), 30)) == text
    relay.wait_for_count("SEND TO SOCKET", 1)
    lines = relay.stop()
    assert lines[:2] == head
    rest = lines[2:]
    # Its start lines and one request line per client, in whatever order with the rest;
    # then the usual trace only.
    assert sum(bool(NOTICE.fullmatch(line)) for line in rest) == 1, rest
    assert sum(bool(METRICS_NOTICE.fullmatch(line)) for line in rest) == int(metrics), rest
    assert sum(bool(REQUEST.fullmatch(line)) for line in rest) == 2, rest
    assert [line for line in rest if not any(p.fullmatch(line) for p in (NOTICE, METRICS_NOTICE, REQUEST))] == [
        "websocket connected",
        "websocket connected",
        "TYPE offer",
        "SEND TO SOCKET",
        "",
    ]
    assert relay._stderr_path.read_text() == ""


def dnssd_registered(port: int) -> int:
    """The relay's halvetra_dnssd_registered gauge, from its metrics listener."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/metrics")
        text = connection.getresponse().read().decode()
    finally:
        connection.close()
    return int(re.search(r"^halvetra_dnssd_registered (\d+)$", text, re.M)[1])


def registered_in_time(relay, browser, name, mark, metrics, by):
    """The relay's service is browsable by `by` and counted as held, and the relay still
    relays and writes only its trace."""
    seen = browser.found(name, mark, timeout=by - time.monotonic())
    assert (seen["port"], seen["server"]) == (ADVERTISED_PORT, "halvetra-a.local.")
    poll(lambda: dnssd_registered(metrics) == 1, 5, "the registration to count as held")
    relays_and_writes_only_its_trace(relay, [BANNER[0], name], metrics=True)


def registered_by(began: tuple[float, float], bus_back: float, daemon_back: float) -> float:
    """The latest moment a browser may first see the record again (time.monotonic).

    The relay began making clients somewhere in `began` (as early and as late as it can
    have been): one at once, then after FIRST_RETRY, doubling up to MAX_RETRY, until one is
    made. The first attempt after the bus is back makes one, and the record follows the
    daemon's start.
    """
    earliest, latest = began
    offset = wait = 0.0
    while earliest + offset < bus_back:
        wait = min(wait * 2, MAX_RETRY) if wait else FIRST_RETRY
        offset += wait
    # However late in `began` it began, it has tried again by latest + offset.
    return max(latest + offset, daemon_back) + REGISTERING


def bus_peer_pids(address: str) -> set[int]:
    """Pids of the processes connected to a bus, as the bus itself tells."""

    def call(method: str, *args: str) -> str:
        to_bus = ["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.DBus"]
        words = [*to_bus, "/org/freedesktop/DBus", f"org.freedesktop.DBus.{method}", *args]
        return subprocess.run(words, capture_output=True, text=True, timeout=10).stdout

    pids = set()
    for name in re.findall(r'string "(:[^"]+)"', call("ListNames")):
        if found := re.search(r"uint32 (\d+)", call("GetConnectionUnixProcessID", f"string:{name}")):
            pids.add(int(found[1]))
    return pids


# --- the tests ---------------------------------------------------------------------------


def avahi_daemons_started_here() -> set[int]:
    found = set()
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "comm").read_text().strip() == "avahi-daemon":
                parent = int((entry / "stat").read_text().rpartition(")")[2].split()[1])
                if parent == os.getpid():
                    found.add(int(entry.name))
        except OSError:
            pass  # gone while we looked
    return found


def test_avahi_daemons_run_only_inside_the_test_namespaces(hosts):
    assert avahi_daemons_started_here() == {host.daemon.pid for host in hosts.values()}
    for host in hosts.values():
        assert net_namespace(host.daemon.pid) == os.stat(f"/run/netns/{host.netns}").st_ino
        assert net_namespace(host.daemon.pid) != net_namespace(os.getpid())


def test_a_serving_relay_is_browsable_under_its_machine_name_until_it_exits(hosts, browser, named, start_relay):
    name = "Relais Düsseldorf"  # a space and a non-ASCII letter, to be carried as they are
    mark = browser.mark()
    relay = start_relay(env=hosts["a"].env, launcher=named(name))
    assert relay.lines()[:2] == [BANNER[0], name]

    seen = browser.found(name, mark)
    assert (seen["port"], seen["server"], seen["addresses"]) == (ADVERTISED_PORT, "halvetra-a.local.", ["10.77.0.1"])
    assert seen["text"] in ("", "00")  # an empty TXT record holds one empty string
    # Host B's own daemon learnt it from the link too.
    listed = wait_listed(hosts["b"], lambda listed: any(entry.name == name for entry in listed), f"{name!r} on B")
    assert {entry for entry in listed if entry.name == name} == {
        Listed(name, "local", "halvetra-a.local", "10.77.0.1", ADVERTISED_PORT, "")
    }

    mark = browser.mark()
    lines = relay.stop()
    assert lines[3:] == [""], "nothing is written about the advertisement"
    assert relay._stderr_path.read_text() == ""
    browser.gone(name, mark)
    wait_listed(hosts["b"], lambda listed: all(entry.name != name for entry in listed), f"{name!r} gone from B")


NOTICE_LIKE = STAMP_LIKE + " notice net.halvetra.application : Server starting on http://127.0.0.1:{port}"


@pytest.mark.parametrize(
    "args, passes, held_at, code",
    [
        pytest.param(
            ["serve", "--bind", "127.0.0.1:{port}"],
            [NOTICE_LIKE],
            r"\S+ error net\.halvetra\.application : bind 127\.0\.0\.1:\d+: Address already in use.*",
            1,
            id="port-in-use",
        ),
        pytest.param(
            ["serve", "--bogus"],
            [],
            r"\S+ error net\.halvetra\.application : unknownInput: Input not recognized: --bogus",
            1,
            id="malformed-command-line",
        ),
        pytest.param(["routes"], [], re.escape("+-----+---+"), 0, id="routes"),
        pytest.param(["boot"], [], "Done.", 0, id="boot"),
    ],
)
def test_a_short_run_is_browsable_while_it_lives_and_gone_once_it_exits(
    hosts, browser, named, start_stalled, request, args, passes, held_at, code
):
    name = f"Halvetra {request.node.callspec.id}"
    with socket.socket() as holder:  # the port the relay finds taken
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        let_through = [BANNER[0], name, *(line.format(port=port) for line in passes)]
        mark = browser.mark()
        run = start_stalled(
            [word.format(port=port) for word in args], let_through, launcher=named(name), env=hosts["a"].env
        )
        seen = browser.found(name, mark)
        assert run.proc.poll() is None, "the relay ended before it was browsed"
        assert (seen["port"], seen["server"]) == (ADVERTISED_PORT, "halvetra-a.local.")

        mark = browser.mark()
        exit_code, lines = run.release()
    assert exit_code == code, lines
    # The lines it was let through were the ones counted for, so it was held where meant.
    assert lines[:2] == [BANNER[0], name]
    assert len("".join(line + "\n" for line in lines[: len(let_through)])) == len(
        "".join(line + "\n" for line in let_through)
    ), lines
    assert re.fullmatch(held_at, lines[len(let_through)]), lines
    browser.gone(name, mark)


def test_one_name_on_two_hosts_leaves_the_later_relay_renamed_and_both_browsable(hosts, browser, named, start_relay):
    name = "Halvetra Twin"
    mark = browser.mark()
    first = start_relay(env=hosts["a"].env, launcher=named(name))
    # Settled on A before B claims it, so which one has to yield is known.
    browser.found(name, mark)
    second = start_relay(env=hosts["b"].env, launcher=named(name))
    renamed = browser.found(f"{name} #2", mark)
    assert (renamed["server"], renamed["port"]) == ("halvetra-b.local.", ADVERTISED_PORT)

    expected = {
        Listed(name, "local", "halvetra-a.local", "10.77.0.1", ADVERTISED_PORT, ""),
        Listed(f"{name} #2", "local", "halvetra-b.local", "10.77.0.2", ADVERTISED_PORT, ""),
    }
    for host in hosts.values():
        listed = wait_listed(host, lambda listed: expected <= listed, f"both twins on {host.host_name}")
        assert {entry for entry in listed if entry.name.startswith(name)} == expected

    for relay in (first, second):
        lines = relay.stop()
        assert lines[:2] == [BANNER[0], name]  # the relay keeps its own name; only the daemon renames
        assert lines[3:] == [""], "nothing is written about the conflict"
        assert relay._stderr_path.read_text() == ""
    browser.gone(name, mark)
    browser.gone(f"{name} #2", mark)


@pytest.mark.parametrize("where", ["bus-without-avahi", "no-bus"])
def test_with_no_daemon_the_relay_relays_as_usual_and_writes_nothing_of_it(request, start_relay, tmp_path, where):
    if where == "bus-without-avahi":
        address = request.getfixturevalue("bare_bus")
    else:
        address = f"unix:path={tmp_path / 'nothing-listens-here'}"
    relay = start_relay(env={"DBUS_SYSTEM_BUS_ADDRESS": address})
    if where == "bus-without-avahi":
        # The relay is on the bus, waiting for a daemon that never comes.
        poll(lambda: relay.proc.pid in bus_peer_pids(address), 5, "the relay to join the bus")

    relays_and_writes_only_its_trace(relay, BANNER)


def test_a_bus_that_starts_after_the_relay_still_gets_the_registration(
    host_a, services, browser, named, start_relay
):
    name = "Halvetra Late Bus"
    services.stop(host_a)
    assert not host_a.bus_socket.exists(), "the relay's bus address names a socket that is not there yet"
    metrics = free_port()
    mark = browser.mark()
    launched = time.monotonic()
    relay = start_relay(env={**host_a.env, "HALVETRA_METRICS_BIND": f"127.0.0.1:{metrics}"}, launcher=named(name))
    started = time.monotonic()
    assert dnssd_registered(metrics) == 0

    # The bus comes up 3 s after the relay, by the clock rather than on any sign from it.
    time.sleep(max(0.0, launched + 3.0 - time.monotonic()))
    bus_back = services.start_bus(host_a)
    daemon_back = services.start_daemon(host_a)
    registered_in_time(relay, browser, name, mark, metrics,
                     by=registered_by((launched, started), bus_back, daemon_back))


@pytest.mark.parametrize("bus", [True, False], ids=["bus-and-daemon", "daemon-only"])
def test_a_restart_under_a_running_relay_gets_the_registration_again(
    host_a, services, browser, named, start_relay, bus
):
    name = f"Halvetra Restart {'Bus' if bus else 'Daemon'}"
    metrics = free_port()
    mark = browser.mark()
    relay = start_relay(env={**host_a.env, "HALVETRA_METRICS_BIND": f"127.0.0.1:{metrics}"}, launcher=named(name))
    browser.found(name, mark)
    poll(lambda: dnssd_registered(metrics) == 1, 5, "the registration to count as held")

    mark = browser.mark()
    lost = time.monotonic()
    services.stop(host_a, bus=bus)
    stopped = time.monotonic()
    browser.gone(name, mark)  # the daemon withdrew it on its way out
    poll(lambda: dnssd_registered(metrics) == 0, 5, "the registration to count as lost")

    # Down for 2 s. Without a bus, the relay's attempts at once and after 1 s find nothing,
    # and the one after 3 s finds it back; with the bus up, the new client waits on it.
    mark = browser.mark()
    time.sleep(max(0.0, lost + 2.0 - time.monotonic()))
    bus_back = services.start_bus(host_a) if bus else lost
    daemon_back = services.start_daemon(host_a)
    registered_in_time(relay, browser, name, mark, metrics,
                     by=registered_by((lost, stopped), bus_back, daemon_back))
