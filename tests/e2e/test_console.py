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

import wire
from conftest import NOTICE, STAMP, UNMANAGED, free_port, host_and_port, wait_until_stoppable
from test_hostile import next_message
from test_http import request_logs
from test_metrics import get, scrape, wait_for_health
from test_websocket import (EMPTY_PING, TEXT, Peer, accept_for, frame, open_peer, server_frame, switching,
                            upgrade_request)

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


# --- text from outside ---------------------------------------------------------------------

# A control character anywhere in the output: what could end a line early or drive a terminal.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def assert_no_control_characters(lines):
    assert [line for line in lines if CONTROL.search(line)] == []


@pytest.mark.parametrize(
    "target, shown",
    [
        pytest.param(b"/a%0Aerror%20main%20:%20bind:%20forged", r"/a\x0Aerror main : bind: forged", id="line-feed"),
        pytest.param(b"/%1B]0;owned%07%1B[2J%1B[31mred", r"/\x1B]0;owned\x07\x1B[2J\x1B[31mred", id="escape"),
        pytest.param(b"/nul%00kept", r"/nul\x00kept", id="nul"),
        pytest.param(b"/next%C2%85line", r"/next\x85line", id="u0085"),
        pytest.param(b"/raw\x85byte", r"/raw\x85byte", id="byte-outside-utf-8"),
    ],
)
def test_a_request_path_is_logged_on_one_line_with_its_control_characters_escaped(relay, target, shown):
    client = wire.Connection(relay.connect())
    client.send(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert client.response().startswith(b"HTTP/1.1 404 Not Found\r\n")

    lines = relay.stop()
    assert [(m["method"], m["path"]) for m in request_logs(lines)] == [("GET", shown)]
    assert not [line for line in lines if "forged" in line and "request-id=" not in line]
    assert_no_control_characters(lines)


@pytest.mark.parametrize(
    "type_json, shown",
    [
        pytest.param(rb'"a\nwebsocket connected\nTYPE answer\nSEND TO SOCKET"',
                     r"a\x0Awebsocket connected\x0ATYPE answer\x0ASEND TO SOCKET", id="line-feed"),
        pytest.param(rb'"\u001b]0;owned\u0007\u001b[2J\u001b[31mred"', r"\x1B]0;owned\x07\x1B[2J\x1B[31mred",
                     id="escape"),
        pytest.param('"next\u0085line, caf\u00e9"'.encode(), "next\\x85line, caf\u00e9", id="u0085"),
        pytest.param(rb'"nul\u0000kept\r"', r"nul\x00kept\x0D", id="nul"),
    ],
)
def test_a_type_is_traced_on_one_line_with_its_control_characters_escaped(relay, type_json, shown):
    sender, other = open_peer(relay), open_peer(relay)
    text = b'{"type":' + type_json + b',"n":1}'
    sender.send(frame(TEXT, text))
    assert other.frame() == server_frame(text)  # forwarded as it came

    lines = relay.wait_for_count("SEND TO SOCKET", 1)
    assert lines.count("TYPE " + shown) == 1
    assert [line for line in lines if line.startswith("TYPE ")] == ["TYPE " + shown]
    assert lines.count("websocket connected") == 2
    assert lines.count("SEND TO SOCKET") == 1
    assert_no_control_characters(lines)


@pytest.mark.parametrize(
    "args, env, shown",
    [
        pytest.param(["serv\x1b[2J\nerror main : forged"], {}, r"Unknown command `serv\x1B[2J\x0Aerror main : forged`",
                     id="command-word"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"], {"HALVETRA_ROOMS": "on\nerror main : forged"},
                     r'HALVETRA_ROOMS: "on\x0Aerror main : forged" is neither on nor off', id="variable"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"],
                     {"HALVETRA_TLS_CERTIFICATE": "/no/such\nerror main : forged\u0085.pem",
                      "HALVETRA_TLS_PRIVATE_KEY": "/no/such.key"},
                     r"HALVETRA_TLS_CERTIFICATE: /no/such\x0Aerror main : forged\x85.pem ", id="file-path"),
        pytest.param(["serve", "--unix-socket", "/no/such\ndir/relay.sock"], {},
                     r"bind /no/such\x0Adir/relay.sock: No such file", id="socket-path"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"], {"HALVETRA_ALLOWED_ORIGINS": "https://a\x1b[2J.example/"},
                     r'"https://a\x1B[2J.example/" is not an origin', id="origins"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"], {"HALVETRA_METRICS_BIND": "127.0.0.1\r:x"},
                     r'not "127.0.0.1\x0D:x"', id="metrics-bind"),
    ],
)
def test_words_and_paths_from_outside_stay_on_the_error_lines(run_relay, args, env, shown):
    done = run_relay(*args, env=env, timeout=10)
    assert done.returncode == 1
    lines = done.stdout.split("\n")
    last = [line for line in lines if line.startswith("error main : ")]
    assert len(last) == 1 and shown in last[0], lines
    assert len([line for line in lines if shown in line]) == 2, lines  # the log's line and the last one
    assert_no_control_characters(lines)


def test_the_program_path_in_the_help_is_escaped(run_relay):
    done = run_relay("--help", argv0="odd\x1b[2J\nname", timeout=10)
    assert done.returncode == 0
    lines = done.stdout.split("\n")
    assert r"Usage: odd\x1B[2J\x0Aname <command>" in lines
    assert_no_control_characters(lines)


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
