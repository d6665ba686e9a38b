"""The WebSocket endpoint on the wire: handshake bytes, framing, limits, control frames, keep-alive."""

import base64
import datetime
import email.utils
import hashlib
import os
import re
import struct
import time

import pytest

import wire
from conftest import STAMP

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SAMPLE_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="  # the worked example in RFC 6455, section 1.3
IMF_FIXDATE = (
    rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
    rb"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
)
CONNECTED = "websocket connected"

TEXT, BINARY, CONTINUATION, CLOSE, PING, PONG = 0x1, 0x2, 0x0, 0x8, 0x9, 0xA
EMPTY_PING = b"\x89\x00"
CLOSE_NORMAL = b"\x88\x02\x03\xe8"  # 1000
CLOSE_PROTOCOL_ERROR = b"\x88\x02\x03\xea"  # 1002
CLOSE_TOO_BIG = b"\x88\x02\x03\xf1"  # 1009
FRAME_LIMIT = 16384


def accept_for(key: bytes) -> bytes:
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def frame(opcode: int, payload: bytes = b"", *, fin: bool = True, mask: bool = True) -> bytes:
    """One client frame, masked with a random key unless told otherwise."""
    head = bytes([(0x80 if fin else 0) | opcode])
    flag = 0x80 if mask else 0
    if len(payload) < 126:
        head += bytes([flag | len(payload)])
    elif len(payload) < 1 << 16:
        head += bytes([flag | 126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([flag | 127]) + struct.pack("!Q", len(payload))
    if not mask:
        return head + payload
    key = os.urandom(4)
    # One XOR of two big integers: a byte loop would take a tenth of a second for 256 KiB.
    keys = (key * (len(payload) // 4 + 1))[: len(payload)]
    masked = int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")
    return head + key + masked.to_bytes(len(payload), "big")


def fragments(text: bytes, *sizes: int, mask: bool = True) -> bytes:
    """A text message cut after each of `sizes` bytes, the rest going into the last fragment."""
    pieces, start = [], 0
    for size in sizes:
        pieces.append(text[start : start + size])
        start += size
    pieces.append(text[start:])
    return b"".join(
        frame(TEXT if i == 0 else CONTINUATION, piece, fin=i == len(pieces) - 1, mask=mask)
        for i, piece in enumerate(pieces)
    )


def server_frame(payload: bytes, first: int = 0x81) -> bytes:
    """The exact bytes the relay must send: unmasked, length in its shortest form."""
    if len(payload) < 126:
        return bytes([first, len(payload)]) + payload
    if len(payload) < 1 << 16:
        return bytes([first, 126]) + struct.pack("!H", len(payload)) + payload
    return bytes([first, 127]) + struct.pack("!Q", len(payload)) + payload


def message_of_size(size: int, kind: str = "big") -> bytes:
    """A relayable message of exactly `size` bytes."""
    start, end = f'{{"type":"{kind}","pad":"'.encode(), b'"}'
    return start + b"x" * (size - len(start) - len(end)) + end


def upgrade_request(key: bytes = SAMPLE_KEY, target: bytes = b"/", method: bytes = b"GET", extra: bytes = b"") -> bytes:
    return (
        method + b" " + target + b" HTTP/1.1\r\nHost: x\r\n"
        b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n"
    )


def switching(accept: bytes) -> bytes:
    return (
        re.escape(
            b"HTTP/1.1 101 Switching Protocols\r\n"
            b"Upgrade: websocket\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n"
            b"Connection: upgrade\r\n"
            b"date: "
        )
        + b"(" + IMF_FIXDATE + b")\r\n\r\n"
    )


def assert_date_is_now(date: bytes):
    stamp = email.utils.parsedate_to_datetime(date.decode())
    assert email.utils.format_datetime(stamp, usegmt=True) == date.decode()
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((now - stamp).total_seconds()) < 30, f"date {date!r} is not now ({now})"


class Peer(wire.Connection):
    """One raw connection to the relay that can also read WebSocket frames."""

    def frame(self, timeout: float = 5.0) -> bytes:
        """The raw bytes of the next frame the relay sends."""
        deadline = time.monotonic() + timeout
        head = self.read(2, timeout)
        size = head[1] & 0x7F
        if size >= 126:
            head += self.read(2 if size == 126 else 8, deadline - time.monotonic())
            size = int.from_bytes(head[2:], "big")
        if head[1] & 0x80:
            size += 4  # the relay must not mask, but read the key too so the failure shows it
        return head + self.read(size, deadline - time.monotonic())


def open_peer(relay, *, answer: bool = True, target: bytes = b"/", sock=None) -> Peer:
    """A client through the handshake, its first ping read and the relay counting it in.

    sock, when given, is the connection to the relay to use, as one wrapped in TLS."""
    connected = relay.lines().count(CONNECTED)
    peer = Peer(sock or relay.connect())
    key = base64.b64encode(os.urandom(16))
    peer.send(upgrade_request(key, target))
    assert re.fullmatch(switching(accept_for(key)), peer.head())
    assert peer.read(2) == EMPTY_PING
    if answer:
        peer.send(frame(PONG))
    # Generous: after a flood the line comes behind all the flood's trace lines.
    relay.wait_for_count(CONNECTED, connected + 1, timeout=30)
    return peer


def assert_next_text(peer: Peer, text: bytes):
    assert peer.frame() == server_frame(text)


@pytest.fixture
def trio(relay):
    """A sender and two others that only listen, all counted in."""
    return open_peer(relay), open_peer(relay), open_peer(relay)


# --- handshake ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "request_bytes, accept",
    [
        pytest.param(upgrade_request(), SAMPLE_ACCEPT, id="sample-key"),
        pytest.param(upgrade_request(method=b"HEAD"), SAMPLE_ACCEPT, id="head"),
        pytest.param(upgrade_request(target=b"/?room=1"), SAMPLE_ACCEPT, id="query"),
        pytest.param(upgrade_request(target=b"//"), SAMPLE_ACCEPT, id="double-slash"),
        pytest.param(
            b"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive,  UPGRADE \r\n"
            b"Sec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n\r\n",
            accept_for(b"abc"),
            id="token-among-others-no-upgrade-header",
        ),
        pytest.param(
            b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: upgrade\r\n"
            b"Sec-WebSocket-Key: , not base64! ,\r\nSec-WebSocket-Version: 13\r\n\r\n",
            accept_for(b"not base64!"),
            id="key-trimmed-empty-pieces-dropped-upgrade-header-ignored",
        ),
        pytest.param(
            upgrade_request(extra=b"Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n"),
            SAMPLE_ACCEPT,
            id="protocol-and-extension-offered-not-taken",
        ),
    ],
)
def test_handshake_is_switched_with_exact_bytes_then_an_empty_ping(relay, request_bytes, accept):
    peer = Peer(relay.connect())
    peer.send(request_bytes)
    match = re.fullmatch(switching(accept), peer.head())
    assert match, peer.buffer
    assert_date_is_now(match[1])
    assert peer.read(2) == EMPTY_PING
    lines = relay.wait_for_count(CONNECTED, 1)
    assert lines.count(CONNECTED) == 1


def refused(status: bytes, reason: bytes, extra: bytes = b"") -> bytes:
    body = b'{"error":true,"reason":"' + reason + b'"}'
    return (
        re.escape(
            b"HTTP/1.1 " + status + b" " + reason + b"\r\n"
            b"content-length: " + str(len(body)).encode() + b"\r\n"
            b"content-type: application/json; charset=utf-8\r\n" + extra + b"connection: keep-alive\r\n"
            b"date: "
        )
        + IMF_FIXDATE
        + re.escape(b"\r\n\r\n" + body)
    )


BAD_REQUEST = refused(b"400", b"Bad Request")
UPGRADE_REQUIRED = refused(b"426", b"Upgrade Required", b"sec-websocket-version: 13\r\n")
NOT_FOUND = refused(b"404", b"Not Found")


def handshake(connection=b"Upgrade", keys=(SAMPLE_KEY,), versions=(b"13",), method=b"GET") -> bytes:
    lines = [method + b" / HTTP/1.1", b"Host: x", b"Upgrade: websocket"]
    lines += [b"Connection: " + connection] if connection is not None else []
    lines += [b"Sec-WebSocket-Key: " + key for key in keys]
    lines += [b"Sec-WebSocket-Version: " + version for version in versions]
    lines += [b"Content-Length: 0"] if method == b"POST" else []
    return b"\r\n".join(lines) + b"\r\n\r\n"


@pytest.mark.parametrize(
    "request_bytes, answer",
    [
        pytest.param(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", BAD_REQUEST, id="plain-get"),
        pytest.param(handshake(connection=None), BAD_REQUEST, id="upgrade-header-without-connection"),
        pytest.param(handshake(connection=b"keep-alive"), BAD_REQUEST, id="no-upgrade-token"),
        pytest.param(handshake(connection=b"upgrades, not-upgrade"), BAD_REQUEST, id="token-only-inside-words"),
        pytest.param(handshake(keys=()), BAD_REQUEST, id="no-key"),
        pytest.param(handshake(keys=(b" , ",)), BAD_REQUEST, id="key-of-empty-pieces"),
        pytest.param(handshake(keys=(b"abc", b"abc")), BAD_REQUEST, id="two-key-headers"),
        pytest.param(handshake(keys=(b"abc,def",)), BAD_REQUEST, id="key-with-comma"),
        pytest.param(handshake(versions=()), UPGRADE_REQUIRED, id="no-version"),
        pytest.param(handshake(versions=(b"8",)), UPGRADE_REQUIRED, id="version-8"),
        pytest.param(handshake(versions=(b"13, 13",)), UPGRADE_REQUIRED, id="version-twice-in-one-header"),
        pytest.param(handshake(versions=(b"13", b"13")), UPGRADE_REQUIRED, id="two-version-headers"),
        pytest.param(handshake(method=b"POST"), NOT_FOUND, id="post"),
    ],
)
def test_handshake_not_switched_is_answered_and_the_connection_serves_on(relay, request_bytes, answer):
    peer = Peer(relay.connect())
    peer.send(request_bytes)
    response = peer.response()
    assert re.fullmatch(answer, response), response

    # Still plain HTTP: a next request is answered, and no frame slipped in before it.
    peer.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert re.fullmatch(NOT_FOUND, peer.response())
    assert CONNECTED not in relay.lines()


# --- who may connect ---------------------------------------------------------------------

ALLOWED_ORIGINS = "HALVETRA_ALLOWED_ORIGINS"
FORBIDDEN = refused(b"403", b"Forbidden")
FORBIDDEN_LOGGED = re.compile(
    rf"{STAMP} error net\.halvetra\.application : request-id=[0-9A-F-]{{36}} StatusError\.403: Forbidden"
)
LISTED = "http://a.example, HTTPS://B.Example:8443"


def with_origin(request_bytes: bytes, origin: bytes) -> bytes:
    return request_bytes.removesuffix(b"\r\n") + b"Origin: " + origin + b"\r\n\r\n"


@pytest.mark.parametrize(
    "allowed, origin, switched",
    [
        pytest.param(None, b"http://anywhere.example", True, id="no-list-admits-any-origin"),
        pytest.param(LISTED, None, True, id="no-origin-header"),
        pytest.param(LISTED, b"http://a.example", True, id="listed"),
        pytest.param(LISTED, b"HTTP://A.EXAMPLE", True, id="scheme-and-host-in-other-case"),
        pytest.param(LISTED, b"https://b.example:8443", True, id="listed-in-other-case"),
        pytest.param(LISTED, b"http://a.example:80", True, id="default-port-written-out"),
        pytest.param("http://a.example:80", b"http://a.example", True, id="default-port-listed"),
        pytest.param(LISTED, b"http://c.example", False, id="other-host"),
        pytest.param(LISTED, b"https://a.example", False, id="other-scheme"),
        pytest.param(LISTED, b"http://a.example:8080", False, id="other-port"),
        pytest.param(LISTED, b"https://b.example", False, id="listed-port-left-out"),
        pytest.param(LISTED, b"http://a.example/", False, id="not-an-origin"),
        pytest.param(LISTED, b"null", False, id="null-not-listed"),
        pytest.param("null", b"null", True, id="null-listed"),
    ],
)
def test_allowed_origins_decide_the_switch(start_relay, allowed, origin, switched):
    relay = start_relay(env={ALLOWED_ORIGINS: allowed})
    peer = Peer(relay.connect())
    peer.send(upgrade_request() if origin is None else with_origin(upgrade_request(), origin))
    if switched:
        assert re.fullmatch(switching(SAMPLE_ACCEPT), peer.head())
        assert peer.read(2) == EMPTY_PING
        relay.wait_for_count(CONNECTED, 1)
        return

    response = peer.response()
    assert re.fullmatch(FORBIDDEN, response), response
    relay.wait_for_line(FORBIDDEN_LOGGED)
    # Refused like any bad handshake: still plain HTTP, and nobody joined.
    peer.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert re.fullmatch(NOT_FOUND, peer.response())
    assert CONNECTED not in relay.lines()


@pytest.mark.parametrize(
    "request_bytes, answer",
    [
        pytest.param(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", BAD_REQUEST, id="no-upgrade"),
        pytest.param(handshake(keys=()), BAD_REQUEST, id="no-key"),
        pytest.param(handshake(versions=(b"8",)), UPGRADE_REQUIRED, id="version-8"),
    ],
)
def test_handshake_checks_answer_before_the_origin(start_relay, request_bytes, answer):
    relay = start_relay(env={ALLOWED_ORIGINS: LISTED})
    peer = Peer(relay.connect())
    peer.send(with_origin(request_bytes, b"http://c.example"))
    response = peer.response()
    assert re.fullmatch(answer, response), response


# --- messages on the wire ------------------------------------------------------------------


@pytest.mark.parametrize(
    "size, cuts, mask",
    [
        pytest.param(125, (), True, id="125-one-byte-length"),
        pytest.param(126, (), False, id="126-two-byte-length-unmasked"),
        pytest.param(FRAME_LIMIT, (), True, id="frame-limit-exactly"),
        pytest.param(40000, (FRAME_LIMIT, FRAME_LIMIT), True, id="40000-in-three-fragments"),
        pytest.param(65535, (FRAME_LIMIT,) * 3, False, id="65535-two-byte-length"),
        pytest.param(65536, (FRAME_LIMIT,) * 3, True, id="65536-eight-byte-length"),
    ],
)
def test_message_is_relayed_whole_as_one_unmasked_frame(relay, trio, size, cuts, mask):
    sender, *others = trio
    text = message_of_size(size)
    sender.send(fragments(text, *cuts, mask=mask))
    for other in others:
        assert_next_text(other, text)


@pytest.mark.parametrize(
    "pieces, relayed",
    [
        pytest.param(
            [b'{"type":"t","s":"caf\xc3', b'\xa9 \xf0\x9d', b'\x84\x9e"}'],
            '{"type":"t","s":"café 𝄞"}',
            id="characters-split-across-fragments",
        ),
        pytest.param([b'{"type":"t","s":"a\xffb"}'], '{"type":"t","s":"a\ufffdb"}', id="invalid-byte"),
        pytest.param(
            [b'{"type":"t","s":"a\xe2\x82', b'"}'], '{"type":"t","s":"a\ufffd"}', id="truncated-sequence"
        ),
        pytest.param([b'{"type":"\xff"}'], '{"type":"\ufffd"}', id="invalid-byte-in-the-type"),
    ],
)
def test_text_is_decoded_across_fragments_and_ill_formed_bytes_replaced(relay, trio, pieces, relayed):
    sender, *others = trio
    sender.send(
        b"".join(
            frame(TEXT if i == 0 else CONTINUATION, piece, fin=i == len(pieces) - 1)
            for i, piece in enumerate(pieces)
        )
    )
    for other in others:
        assert_next_text(other, relayed.encode())


def test_control_frames_between_fragments_are_handled_on_their_own(relay, trio):
    sender, *others = trio
    text = b'{"type":"split","body":"' + b"y" * 300 + b'"}'
    sender.send(
        frame(TEXT, text[:100], fin=False)
        + frame(PING, b"mid-message")
        + frame(CONTINUATION, text[100:200], fin=False)
        + frame(PONG, b"unasked")
        + frame(CONTINUATION, text[200:])
    )
    assert sender.frame() == server_frame(b"mid-message", 0x8A)
    for other in others:
        assert_next_text(other, text)


@pytest.mark.parametrize("payload", [b"", b"p" * 125], ids=["empty", "125-bytes"])
def test_ping_is_answered_with_a_pong_of_its_payload(relay, payload):
    peer = open_peer(relay)
    peer.send(frame(PING, payload))
    assert peer.frame() == server_frame(payload, 0x8A)


def test_binary_message_is_dropped(relay, trio):
    sender, *others = trio
    sender.send(frame(BINARY, b'{"type":"binary"}') + frame(TEXT, b'{"type":"after"}'))
    for other in others:
        assert_next_text(other, b'{"type":"after"}')


@pytest.mark.parametrize(
    "bad, close",
    [
        pytest.param(frame(TEXT, message_of_size(FRAME_LIMIT + 1)), CLOSE_TOO_BIG, id="frame-over-the-limit"),
        pytest.param(
            frame(TEXT, b'{"type":', fin=False) + frame(CONTINUATION, b"x" * (FRAME_LIMIT + 1)),
            CLOSE_TOO_BIG,
            id="fragment-over-the-limit",
        ),
        pytest.param(frame(PING, b"p" * 126), CLOSE_PROTOCOL_ERROR, id="ping-of-126-bytes"),
        pytest.param(frame(PONG, b"p" * 126), CLOSE_PROTOCOL_ERROR, id="pong-of-126-bytes"),
        pytest.param(frame(PING, b"p", fin=False), CLOSE_PROTOCOL_ERROR, id="ping-without-fin"),
    ],
)
def test_broken_frame_is_closed_on_and_nothing_more_is_read(relay, trio, bad, close):
    sender, witness, listener = trio
    sender.send(bad)
    assert sender.frame() == close

    # Were the relay still reading the sender, "late" would reach the listener before "fence".
    sender.send(frame(TEXT, b'{"type":"late"}'))
    witness.send(frame(TEXT, b'{"type":"fence"}'))
    assert_next_text(listener, b'{"type":"fence"}')
    assert "TYPE late" not in relay.lines()


def test_continuation_without_a_message_is_refused_but_reading_goes_on(relay, trio):
    sender, *others = trio
    sender.send(frame(CONTINUATION, b'{"type":"orphan"}'))
    assert sender.frame() == CLOSE_PROTOCOL_ERROR

    sender.send(frame(TEXT, b'{"type":"later"}'))
    for other in others:
        assert_next_text(other, b'{"type":"later"}')


@pytest.mark.parametrize(
    "payload, echoed",
    [
        pytest.param(b"", 1000, id="empty"),
        pytest.param(struct.pack("!H", 1000) + b"done", 1000, id="1000-with-reason"),
        pytest.param(struct.pack("!H", 1001), 1001, id="1001"),
        pytest.param(struct.pack("!H", 1005), 1000, id="1005-is-not-for-the-wire"),
        pytest.param(struct.pack("!H", 1006), 1000, id="1006-is-not-for-the-wire"),
        pytest.param(struct.pack("!H", 4001) + b"bye", 4001, id="4001-with-reason"),
    ],
)
def test_close_is_answered_with_the_code_alone_then_sending_stops(relay, payload, echoed):
    peer = open_peer(relay)
    peer.send(frame(CLOSE, payload))
    assert peer.until_eof() == b"\x88\x02" + struct.pack("!H", echoed)


# --- keep-alive ----------------------------------------------------------------------------


@pytest.mark.slow
def test_client_that_never_answers_pings_is_closed_and_one_that_does_stays(relay):
    start = time.monotonic()
    silent = open_peer(relay, answer=False)
    lively = open_peer(relay)

    # Both were pinged at once; the next check finds only the silent one wanting.
    assert silent.frame(timeout=15) == CLOSE_NORMAL
    waited = time.monotonic() - start
    assert 9 <= waited <= 12, f"closed after {waited:.1f} s"
    assert silent.until_eof() == b""

    assert lively.frame(timeout=5) == EMPTY_PING
    lively.send(frame(PONG))

    # The closed client is out of the set: nothing is sent its way any more.
    mark = len(relay.lines())
    lively.send(frame(TEXT, b'{"type":"still-here"}') + frame(TEXT, b'{"type":"fence"}'))
    lines = relay.wait_for_count("TYPE fence", 1)
    assert lines[mark:] == ["TYPE still-here", "TYPE fence"]
