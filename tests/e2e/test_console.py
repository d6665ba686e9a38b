"""What the relay writes to standard output around its log."""

import base64
import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import NOTICE, STAMP, UNMANAGED, free_port, host_and_port, wait_until_stoppable
from test_hostile import next_message
from test_metrics import get, scrape, wait_for_health
from test_websocket import EMPTY_PING, TEXT, Peer, accept_for, frame, server_frame, switching, upgrade_request

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} (\w+) (\S+) : (.*)$")


def warnings(lines):
    return [(m[1], m[2], m[3]) for m in map(LOG_LINE.match, lines) if m and m[1] == "warning"]


def test_started_outside_the_build_folder_it_warns_of_nothing(start_relay):
    lines = start_relay().stop()
    assert lines[0] == "launchHalvetra"
    assert warnings(lines) == []


def test_started_inside_the_build_folder_it_says_why(start_relay, tmp_path):
    inside = tmp_path / "_build" / "default"
    inside.mkdir(parents=True)
    lines = start_relay(cwd=inside).stop()
    assert warnings(lines) == [
        (
            "warning",
            "net.halvetra.directory-config",
            f"No custom working directory set for this scheme, using {inside}",
        )
    ]


# --- a standard output that nobody reads ----------------------------------------------------

MESSAGES = 10_000
# Long enough that the trace of MESSAGES messages is more than the relay keeps for a stuck
# standard output (8 MiB) and the pipe together.
KIND = "k" * 1000
REQUEST = re.compile(rf"{STAMP} info net\.halvetra\.application : request-id=[0-9A-F-]{{36}} GET /")
DROPPED = re.compile(rf"{STAMP} notice net\.halvetra\.application : (\d+) lines? dropped while standard output was full")


class StuckOutput:
    """A relay with its metrics listener on, whose standard output is a pipe that is read
    only up to its start lines and then left alone until drain() starts a reader."""

    def __init__(self, relay_binary, cwd):
        self.metrics_port = free_port()
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            [str(relay_binary), "serve", "--bind", "127.0.0.1:0"],
            cwd=cwd, stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.DEVNULL,
            env={name: value for name, value in {**os.environ, **UNMANAGED}.items() if value is not None}
            | {"HALVETRA_METRICS_BIND": f"127.0.0.1:{self.metrics_port}"},
        )
        os.close(write_end)
        self.output = read_end
        self.lines = []
        self._partial = b""
        while not (match := NOTICE.fullmatch(self._line())):
            pass
        self.host, self.port = host_and_port(match["address"])
        wait_until_stoppable(self.proc.pid)
        wait_for_health(self.metrics_port, 200)
        self._reader = None

    def _line(self) -> str:
        """The next start line; reads no further than the line feed ending it."""
        while b"\n" not in self._partial:
            ready, _, _ = select.select([self.output], [], [], 10)
            assert ready, f"no start line; output so far: {self.lines!r}"
            byte = os.read(self.output, 1)
            assert byte, f"output ended; so far: {self.lines!r}"
            self._partial += byte
        self.lines.append(self._partial[:-1].decode())
        self._partial = b""
        return self.lines[-1]

    def connect(self) -> socket.socket:
        return socket.create_connection((self.host, self.port), timeout=5)

    def drain(self):
        """Reads standard output from here on, in the background."""
        def read():
            with os.fdopen(self.output, "rb") as output:
                self.lines.extend(raw.decode(errors="replace").removesuffix("\n") for raw in output)

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()

    def stop(self, timeout: float) -> int:
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            pytest.fail(f"relay still running {timeout} s after SIGTERM; killed")
        finally:
            if self._reader:
                self._reader.join(5)
            else:
                os.close(self.output)


def stuck_peer(relay: StuckOutput) -> Peer:
    """A peer through the handshake; its first ping says the relay admitted it."""
    peer = Peer(relay.connect())
    key = base64.b64encode(os.urandom(16))
    peer.send(upgrade_request(key))
    assert re.fullmatch(switching(accept_for(key)), peer.head())
    assert peer.read(2) == EMPTY_PING
    return peer


def relay_many(relay: StuckOutput) -> int:
    """Relays MESSAGES messages between two fresh peers, checking each arrives; returns how
    many lines the relay has written or dropped for them."""
    sender, receiver = stuck_peer(relay), stuck_peer(relay)
    texts = [json.dumps({"type": KIND, "n": n}).encode() for n in range(MESSAGES)]
    received = []
    reader = threading.Thread(target=lambda: received.extend(
        next_message(receiver, timeout=60) for _ in texts))
    reader.start()
    sender.send(b"".join(frame(TEXT, text) for text in texts))
    reader.join(120)
    assert received == [server_frame(text) for text in texts]
    # Nothing waited on standard output: the loops answer.
    assert get(relay.metrics_port, "/healthz")[0] == 200
    for peer in (sender, receiver):
        peer.sock.close()
    # Per peer its request and "websocket connected", then per message its type and one delivery.
    return 2 * 2 + 2 * MESSAGES


def test_unread_output_drops_whole_lines_and_says_how_many_once_read(relay_binary, tmp_path):
    relay = StuckOutput(relay_binary, tmp_path)
    start_lines = len(relay.lines)
    traced = relay_many(relay)
    dropped_metric = scrape(relay.metrics_port)[("halvetra_log_lines_dropped_total", ())]
    assert dropped_metric > 0

    relay.drain()
    expected = {"websocket connected", f"TYPE {KIND}", "SEND TO SOCKET"}

    def known(line: str) -> bool:
        return line in expected or bool(REQUEST.fullmatch(line))

    def accounted():
        lines = relay.lines[start_lines:]
        dropped = sum(int(m[1]) for m in map(DROPPED.fullmatch, lines) if m)
        return dropped, sum(map(known, lines))

    deadline = time.monotonic() + 60
    while (counts := accounted()) and sum(counts) < traced:
        assert time.monotonic() < deadline, f"(dropped, written) {counts} of {traced} lines"
        time.sleep(0.05)
    dropped, written = counts
    # Every line is whole: it is one of the relay's own, or a notice of what was dropped.
    assert [line for line in relay.lines[start_lines:]
            if not known(line) and not DROPPED.fullmatch(line)] == []
    assert dropped + written == traced and dropped > 0
    assert scrape(relay.metrics_port)[("halvetra_log_lines_dropped_total", ())] == dropped >= dropped_metric
    assert relay.stop(timeout=12) == 0
    assert relay.lines[-1] == ""  # the stop's empty line, written once output flowed


def test_sigterm_ends_the_relay_while_its_output_is_unread(relay_binary, tmp_path):
    relay = StuckOutput(relay_binary, tmp_path)
    relay_many(relay)
    started = time.monotonic()
    assert relay.stop(timeout=12) == 0
    assert time.monotonic() - started < 12
