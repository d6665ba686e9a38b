"""The Python example client, on host B of a private link, finds the relay on host A by DNS-SD.

The hosts are test_advertisement's: two network namespaces joined by a veth pair, each with
its own system bus and avahi-daemon. Here the relay runs inside A, listening on A's address
at port 29200, and the clients run inside B, so their multicast and their connections
stay on the pair.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import wire
from conftest import NOTICE, UNMANAGED, Relay, wait_until_stoppable
from test_advertisement import hosts, link, named, poll, require, services, workdir  # noqa: F401 (fixtures)

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLIENT = ROOT / "examples" / "python" / "presence.py"
ID = r"[A-Za-z0-9_-]{16,32}"


def start(command: list[str], netns: str, tmp_path: pathlib.Path, name: str, env=None) -> Relay:
    """Runs `command` in network namespace `netns`; its output is gathered line by line, as a relay's is."""
    stderr_path = tmp_path / f"{name}.stderr"
    with stderr_path.open("wb") as stderr:
        # ip netns exec ends by exec-ing the command, so the pid is the command's own.
        proc = subprocess.Popen(
            ["ip", "netns", "exec", netns, *command],
            cwd=tmp_path,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env={key: value for key, value in {**os.environ, **UNMANAGED, **(env or {})}.items() if value is not None},
        )
    return Relay(proc, None, stderr_path)


RELAY_NAME = "Halvetra Media Room"


@pytest.fixture
def relay_on_a(hosts, named, relay_binary, tmp_path):  # noqa: F811 (fixtures)
    """Starts the relay inside host A, on A's address at port 29200, registered with A's daemon."""
    started = []
    a = hosts["a"]

    def run(env=None) -> Relay:
        command = [*named(RELAY_NAME), str(relay_binary), "serve", "--bind", f"{a.address}:29200"]
        relay = start(command, a.netns, tmp_path, f"relay-{len(started)}", {**a.env, **(env or {})})
        started.append(relay)
        relay.wait_for_line(NOTICE)
        poll(lambda: any(sock.listening for sock in wire.tcp_sockets(relay.proc.pid)), 5, "the relay to listen")
        wait_until_stoppable(relay.proc.pid)
        return relay

    yield run
    for relay in started:
        relay.wait_for_connections(0, timeout=10)
        relay.stop()


@pytest.fixture
def clients_on_b(hosts, tmp_path):  # noqa: F811 (a fixture)
    """Starts the example client inside host B; each must end cleanly on SIGINT."""
    require("ip")
    started = []

    def run() -> Relay:
        client = start([sys.executable, str(CLIENT)], hosts["b"].netns, tmp_path, f"client-{len(started)}")
        started.append(client)
        return client

    yield run
    for client in started:
        client.stop(timeout=10)


def line(client: Relay, pattern: str, timeout: float = 20.0) -> re.Match:
    return client.wait_for_line(re.compile(pattern), timeout)


def test_the_client_finds_the_relay_and_prints_who_comes_and_goes(relay_on_a, clients_on_b, hosts):
    relay_on_a({"HALVETRA_PEER_IDS": "on"})
    address = re.escape(hosts["a"].address)
    first = clients_on_b()
    line(first, rf"found relay '{RELAY_NAME}' on halvetra-a\.local\. \({address}\)")
    line(first, rf"connected to ws://{address}:29200/")
    me = line(first, rf"welcome: I am ({ID}), with 0 peers here")[1]

    second = clients_on_b()
    other = line(second, rf"welcome: I am ({ID}), with 1 peer here")[1]
    line(second, rf"  here: {me}")
    line(first, rf"peer-joined: {other}")

    second.stop(timeout=10)
    line(first, rf"peer-left: {other}")


def test_against_a_relay_without_peer_ids_it_connects_and_waits(relay_on_a, clients_on_b, hosts):
    relay = relay_on_a()
    client = clients_on_b()
    line(client, rf"connected to ws://{re.escape(hosts['a'].address)}:29200/")
    relay.wait_for_line(re.compile("websocket connected"))
