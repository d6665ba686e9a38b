"""The HTTP listener, seen from raw sockets: exact response bytes, connection handling, request log.

"/" is the WebSocket endpoint, so plain requests here ask for other paths, which are all misses.
"""

import datetime
import email.utils
import re
import signal
import socket
import time

import pytest

import wire
from conftest import BANNER

BODY = b'{"error":true,"reason":"Not Found"}'
IMF_FIXDATE = (
    rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
    rb"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
)
REQUEST_LOG = re.compile(
    r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}) info net\.halvetra\.application : "
    r"request-id=(?P<id>[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}) "
    r"(?P<method>\S+) (?P<path>.*)"
)
HEAD_LIMIT = 81920
TCP_CLOSE_WAIT = 8  # tcpi_state: the peer has sent its FIN, our side is still open


def not_found(connection: bytes, body: bool = True) -> bytes:
    """Pattern for one whole 404 answer; the date is captured so it can be checked."""
    return (
        re.escape(
            b"HTTP/1.1 404 Not Found\r\n"
            b"content-length: 35\r\n"
            b"content-type: application/json; charset=utf-8\r\n"
            b"connection: " + connection + b"\r\n"
            b"date: "
        )
        + b"(" + IMF_FIXDATE + b")"
        + re.escape(b"\r\n\r\n" + (BODY if body else b""))
    )


def assert_responses(raw: bytes, *expected: bytes):
    """The bytes are exactly the expected answers, back to back, each dated now in GMT."""
    match = re.fullmatch(b"".join(expected), raw)
    assert match, f"unexpected bytes: {raw!r}"
    now = datetime.datetime.now(datetime.timezone.utc)
    for date in match.groups():
        stamp = email.utils.parsedate_to_datetime(date.decode())
        # Round-tripping catches a wrong weekday, which the parser would ignore.
        assert email.utils.format_datetime(stamp, usegmt=True) == date.decode()
        assert abs((now - stamp).total_seconds()) < 30, f"date {date!r} is not now ({now})"


def request_logs(lines: list[str]) -> list[re.Match]:
    return [m for m in map(REQUEST_LOG.fullmatch, lines) if m]


def head_of_size(size: int) -> bytes:
    """A valid GET whose head, final blank line included, is exactly `size` bytes."""
    start, end = b"GET /big HTTP/1.1\r\nHost: x\r\nX-Pad: ", b"\r\n\r\n"
    return start + b"a" * (size - len(start) - len(end)) + end


def assert_not_reset(sock: socket.socket, window: float = 0.5):
    """After writing to a connection whose far side sent FIN, no reset comes back.

    A relay that had closed the socket outright would answer the write with a
    reset, moving our side out of CLOSE_WAIT.
    """
    deadline = time.monotonic() + window
    while time.monotonic() < deadline:
        state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        assert state == TCP_CLOSE_WAIT, f"connection reset (tcp state {state})"
        time.sleep(0.01)
    assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0


@pytest.mark.parametrize(
    "method, target, extra, has_body",
    [
        ("GET", "/index.html", b"", True),
        ("HEAD", "/index.html", b"", False),
        ("POST", "/", b"Content-Length: 0\r\n", True),
        ("PUT", "/", b"", True),
    ],
)
def test_every_request_is_not_found_and_the_connection_is_kept(relay, method, target, extra, has_body):
    client = wire.Connection(relay.connect())
    client.send(f"{method} {target} HTTP/1.1\r\nHost: x\r\n".encode() + extra + b"\r\n")
    assert_responses(client.response(head_only=not has_body), not_found(b"keep-alive", body=has_body))

    # A stray byte after the first answer (a body after HEAD, say) would spoil this one.
    client.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert_responses(client.response(), not_found(b"keep-alive"))


def test_http_1_0_asking_for_keep_alive_keeps_the_connection(relay):
    client = wire.Connection(relay.connect())
    for _ in range(2):
        client.send(b"GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        assert_responses(client.response(), not_found(b"keep-alive"))


@pytest.mark.parametrize(
    "request_bytes",
    [
        pytest.param(b"GET /index.html HTTP/1.0\r\n\r\n", id="http-1.0"),
        pytest.param(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", id="connection-close"),
        pytest.param(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", id="close-in-any-case"),
        pytest.param(
            b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n123",
            id="close-with-body-still-coming",
        ),
    ],
)
def test_closing_request_is_answered_then_only_the_sending_side_is_shut(relay, request_bytes):
    client = wire.Connection(relay.connect())
    client.send(request_bytes)
    assert_responses(client.until_eof(), not_found(b"close"))

    # The relay keeps reading until we close, so late bytes cannot provoke a reset
    # that would destroy the answer in flight.
    client.send(b"4567890 late bytes")
    assert_not_reset(client.sock)


def test_pipelined_requests_are_answered_in_order_each_with_its_own_id(relay):
    client = wire.Connection(relay.connect())
    client.send(
        b"GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
        b"HEAD /second HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /third HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    )
    assert_responses(
        client.until_eof(),
        not_found(b"keep-alive"),
        not_found(b"keep-alive", body=False),
        not_found(b"close"),
    )

    logs = request_logs(relay.stop())
    assert [(m["method"], m["path"]) for m in logs] == [("GET", "/first"), ("HEAD", "/second"), ("GET", "/third")]
    assert len({m["id"] for m in logs}) == 3


@pytest.mark.parametrize(
    "target, logged",
    [
        ("/index.html", "/index.html"),
        ("/a%20b", "/a b"),
        ("/%41%2Fb", "/A/b"),
        ("/search?q=a%20b&x=1", "/search"),
        ("/Index.HTML", "/Index.HTML"),
    ],
)
def test_each_request_is_logged_with_an_id_and_its_decoded_path(relay, target, logged):
    client = wire.Connection(relay.connect())
    client.send(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert_responses(client.response(), not_found(b"keep-alive"))

    logs = request_logs(relay.stop())
    assert [(m["method"], m["path"]) for m in logs] == [("GET", logged)]


def test_date_header_is_gmt_while_the_log_uses_local_time(start_relay):
    # POSIX zone form, so no zone database is needed: two hours east of UTC.
    relay = start_relay(env={"TZ": "UTC-2"})
    client = wire.Connection(relay.connect())
    client.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert_responses(client.response(), not_found(b"keep-alive"))

    [log] = request_logs(relay.stop())
    assert log["time"].endswith("+0200")


@pytest.mark.parametrize(
    "framing, first_piece, rest",
    [
        pytest.param(b"Content-Length: 10", b"12345", b"67890", id="content-length"),
        pytest.param(
            b"Transfer-Encoding: chunked", b"5\r\nhello\r\n", b"5\r\nworld\r\n0\r\n\r\n", id="chunked"
        ),
    ],
)
def test_body_in_pieces_is_answered_early_and_the_rest_skipped(relay, framing, first_piece, rest):
    client = wire.Connection(relay.connect())
    client.send(b"POST /upload HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n\r\n" + first_piece)
    # Answered while most of the body is still to come.
    assert_responses(client.response(), not_found(b"keep-alive"))

    # Were the rest of the body read as a request, it would be malformed and end the connection.
    client.send(rest + b"GET /next HTTP/1.1\r\nHost: x\r\n\r\n")
    assert_responses(client.response(), not_found(b"keep-alive"))

    logs = request_logs(relay.stop())
    assert [(m["method"], m["path"]) for m in logs] == [("POST", "/upload"), ("GET", "/next")]


def test_head_of_exactly_the_size_limit_is_served(relay):
    client = wire.Connection(relay.connect())
    client.send(head_of_size(HEAD_LIMIT))
    assert_responses(client.response(), not_found(b"keep-alive"))


@pytest.mark.parametrize(
    "request_bytes",
    [
        pytest.param(b"GET / HTTP/1.x\r\nHost: x\r\n\r\n", id="bad-version"),
        pytest.param(head_of_size(HEAD_LIMIT + 1), id="head-one-byte-too-long"),
        pytest.param(head_of_size(HEAD_LIMIT + 10_000)[:-4], id="endless-head-past-the-limit"),
    ],
)
def test_malformed_request_gets_no_answer_and_the_relay_serves_on(relay, request_bytes):
    bad = wire.Connection(relay.connect())
    bad.send(request_bytes)
    assert bad.until_eof() == b""

    good = wire.Connection(relay.connect())
    good.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert_responses(good.response(), not_found(b"keep-alive"))


def test_stalled_client_does_not_hold_up_another(relay):
    stalled = wire.Connection(relay.connect())
    stalled.send(b"GET /slow HTTP/1.1\r\nHost: x")

    other = wire.Connection(relay.connect())
    other.send(b"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")
    assert_responses(other.response(), not_found(b"keep-alive"))

    stalled.send(b"\r\n\r\n")
    assert_responses(stalled.response(), not_found(b"keep-alive"))


def test_interrupt_with_no_client_ends_with_one_empty_line(relay):
    lines = relay.stop()
    assert lines[:2] == BANNER
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} notice net\.halvetra\.application : "
        rf"Server starting on http://127\.0\.0\.1:{relay.port}",
        lines[2],
    )
    assert lines[3:] == [""]


def test_interrupt_closes_an_idle_keep_alive_connection_at_once(relay):
    client = wire.Connection(relay.connect())
    client.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert_responses(client.response(), not_found(b"keep-alive"))

    relay.proc.send_signal(signal.SIGINT)
    assert client.until_eof(timeout=2) == b""
    assert relay.wait(timeout=5) == 0


def test_port_in_use_is_reported_and_exits_1(run_relay, unused_port):
    # It must listen: a merely bound socket would not stop the relay, which sets SO_REUSEADDR.
    # Ours sets it too, to step past connections of earlier tests still in TIME_WAIT.
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", unused_port))
        holder.listen()
        done = run_relay("serve", "--bind", f"127.0.0.1:{unused_port}", timeout=10)

    assert done.returncode == 1
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}"
    expected = [
        *map(re.escape, BANNER),
        rf"{stamp} notice net\.halvetra\.application : Server starting on http://127\.0\.0\.1:{unused_port}",
        rf"{stamp} error net\.halvetra\.application : bind 127\.0\.0\.1:{unused_port}: Address already in use \(errno: 98\)",
        rf"error main : bind 127\.0\.0\.1:{unused_port}: Address already in use \(errno: 98\)",
    ]
    lines = done.stdout.splitlines()
    assert len(lines) == len(expected), lines
    for pattern, line in zip(expected, lines):
        assert re.fullmatch(pattern, line), line
