"""The relay under a service manager: READY=1, STOPPING=1 and WATCHDOG=1 on NOTIFY_SOCKET.

Each test plays the manager with a datagram socket of its own.
"""

import os
import socket
import subprocess

import pytest

from conftest import UNMANAGED, Relay, free_port


@pytest.fixture
def manager(request, tmp_path):
    """The manager's socket, a file unless the test asks for "abstract", and its NOTIFY_SOCKET value."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if getattr(request, "param", "path") == "path":
        address = str(tmp_path / "notify")
        sock.bind(address)
    else:
        address = f"@halvetra-e2e-{os.getpid()}-{id(sock)}"
        sock.bind("\0" + address[1:])
    yield sock, address
    sock.close()


def receive(sock, timeout=5.0) -> str | None:
    sock.settimeout(timeout)
    try:
        return sock.recv(256).decode()
    except (TimeoutError, BlockingIOError):  # the latter when timeout is 0
        return None


def states_until(sock, last: str, timeout=5.0) -> list[str]:
    """Every state received up to and including `last`."""
    states = []
    while (state := receive(sock, timeout)) != last:
        assert state is not None, f"no {last} after {states}"
        states.append(state)
    return [*states, last]


@pytest.mark.parametrize("manager", ["path", "abstract"], indirect=True)
def test_ready_once_accepting_and_stoppable_then_stopping_on_sigint(relay_binary, tmp_path, manager):
    sock, address = manager
    port = free_port()
    environment = {**os.environ, **UNMANAGED, "NOTIFY_SOCKET": address}
    stderr_path = tmp_path / "relay.stderr"
    with stderr_path.open("wb") as stderr:
        proc = subprocess.Popen(
            [str(relay_binary), "serve", "--bind", f"127.0.0.1:{port}"],
            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
            env={name: value for name, value in environment.items() if value is not None},
        )
    relay = Relay(proc, port, stderr_path)
    try:
        assert receive(sock) == "READY=1"
        # No waiting from here on: ready means both already hold.
        relay.wait_until_accepting(timeout=0)
        relay.wait_until_stoppable(timeout=0)
        relay.stop()
        # Without WATCHDOG_USEC, nothing else in between.
        assert states_until(sock, "STOPPING=1") == ["STOPPING=1"]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_no_ready_from_a_relay_that_cannot_listen(run_relay, manager):
    sock, address = manager
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = run_relay("serve", "--bind", f"127.0.0.1:{port}",
                        env={"NOTIFY_SOCKET": address, "WATCHDOG_USEC": "200000"})
    assert run.returncode == 1
    assert receive(sock, timeout=0) is None  # whatever it sent is queued by now


@pytest.mark.parametrize(
    "watchdog, pings",
    [
        ({"WATCHDOG_USEC": "200000"}, True),
        ({"WATCHDOG_USEC": "200000", "WATCHDOG_PID": "1"}, False),  # meant for another process
        ({"WATCHDOG_USEC": "soon"}, False),  # malformed: no watchdog, the relay still runs
        ({"WATCHDOG_USEC": "0"}, False),
    ],
)
def test_watchdog_pings_at_half_the_interval_only_when_asked(start_relay, manager, watchdog, pings):
    sock, address = manager
    relay = start_relay(env={"NOTIFY_SOCKET": address, **watchdog})
    assert receive(sock) == "READY=1"
    if pings:
        # Every 100 ms; a few is enough to know they keep coming.
        assert [receive(sock, timeout=2.0) for _ in range(3)] == ["WATCHDOG=1"] * 3
    else:
        assert receive(sock, timeout=0.5) is None  # five would-be intervals
    relay.connect().close()
    relay.stop()
    states = states_until(sock, "STOPPING=1")
    assert set(states[:-1]) <= ({"WATCHDOG=1"} if pings else set())


@pytest.mark.parametrize("where", ["nothing there", "a directory", "relative/name", "@"])
def test_unusable_notify_socket_changes_nothing(start_relay, tmp_path, where):
    address = {"nothing there": str(tmp_path / "absent"), "a directory": str(tmp_path)}.get(where, where)
    relay = start_relay(env={"NOTIFY_SOCKET": address, "WATCHDOG_USEC": "200000"})
    relay.connect().close()
    lines = relay.stop()
    assert not any("NOTIFY" in line or "WATCHDOG" in line for line in lines)
