"""Hostile and broken clients: whatever one of them does, the relay keeps serving everyone else.

Every case ends by opening a fresh pair of clients and checking that a message still goes
from one to the other, and to a witness that stayed connected through the abuse.
"""

import asyncio
import contextlib
import json
import os
import pathlib
import random
import re
import select
import socket
import struct
import threading
import time

import pytest
import websockets

import wire
from test_websocket import (
    CLOSE,
    CONTINUATION,
    PING,
    PONG,
    TEXT,
    Peer,
    frame,
    message_of_size,
    open_peer,
    server_frame,
    upgrade_request,
)

CLOSE_TOO_BIG = b"\x88\x02\x03\xf1"  # 1009
POLICY_VIOLATION = 1008
QUEUE_CAP = 16 * 1024 * 1024
FRAME_LIMIT = 16384
HEAD_TIMEOUT = 30.0
# Against a hang, not a speed: in lock-step, under ASan and on a loaded machine, filling a
# slow reader's queue can take minutes.
SEND_UNTIL_DROPPED_LIMIT = 600


def rss_bytes(pid: int) -> int:
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB$", status, re.M)[1]) * 1024


def next_message(peer: Peer, timeout: float = 5.0) -> bytes:
    """The next frame that is not one of the relay's keep-alive pings, which are answered."""
    deadline = time.monotonic() + timeout
    for _ in range(100):
        raw = peer.frame(max(deadline - time.monotonic(), 0.01))
        if raw[0] != 0x80 | PING:
            return raw
        peer.send(frame(PONG, raw[2:]))
    pytest.fail("only pings came")


def assert_still_relays(relay, n: int, *listeners: Peer):
    """A fresh pair: one sends, the other gets exactly that, and so does every listener."""
    sender, receiver = open_peer(relay), open_peer(relay)
    text = json.dumps({"type": "check", "n": n}, separators=(",", ":")).encode()
    sender.send(frame(TEXT, text))
    for peer in (receiver, *listeners):
        assert next_message(peer) == server_frame(text)
    for peer in (sender, receiver):
        peer.sock.close()


def abort(sock: socket.socket):
    """Closes with a reset instead of a FIN, as a crashed or unplugged peer would look."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.fixture
def witness(relay) -> Peer:
    """A well-behaved client that stays through the abuse; it must see nothing of it."""
    return open_peer(relay)


# --- garbage ---------------------------------------------------------------------------------


def random_frames(rng: random.Random, count: int) -> bytes:
    """Frames that are mostly well formed but with any opcode, flag, mask and length."""
    out = b""
    for _ in range(count):
        opcode = rng.choice([CONTINUATION, CONTINUATION, TEXT, TEXT, 0x2, 0x3, PING, PONG, 0xB, CLOSE])
        size = rng.choice([0, 1, 2, 125, 126, rng.randrange(200), rng.randrange(FRAME_LIMIT + 1)])
        if opcode & 0x8 and rng.random() < 0.9:
            size = min(size, 121)  # mostly a control frame the relay takes, to get further in
        payload = rng.randbytes(size)
        if rng.random() < 0.5:
            payload = b'{"ty' + payload  # half-started JSON, never a whole object
        head = bytes([(0x80 if rng.random() < 0.7 else 0) | (0x40 if rng.random() < 0.05 else 0) | opcode])
        mask = rng.random() < 0.9
        if len(payload) < 126:
            head += bytes([(0x80 if mask else 0) | len(payload)])
        elif len(payload) < 1 << 16:
            head += bytes([(0x80 if mask else 0) | 126]) + struct.pack("!H", len(payload))
        if mask:
            key = rng.randbytes(4)
            payload = key + bytes(byte ^ key[i % 4] for i, byte in enumerate(payload))
        out += head + payload
    return out


@pytest.mark.parametrize(
    "garbage",
    [
        *(pytest.param(random.Random(seed).randbytes(size), id=f"bytes-seed{seed}-{size}") for seed, size in
          [(1, 16), (2, 4096), (3, 65536), (4, 65536)]),
        *(pytest.param(random_frames(random.Random(seed), 40), id=f"frames-seed{seed}") for seed in range(5, 11)),
    ],
)
def test_garbage_after_the_handshake_harms_no_one_else(relay, witness, garbage):
    before = relay.open_connections()
    hostile = open_peer(relay)
    hostile.send(garbage)
    hostile.sock.close()
    relay.wait_for_connections(before)
    assert_still_relays(relay, 0, witness)


# --- lengths and fragments -------------------------------------------------------------------


@pytest.mark.parametrize(
    "header",
    [
        # Were the top bit masked off, this would read as a 5-byte frame.
        pytest.param(b"\x81\xff" + struct.pack("!Q", 1 << 63 | 5), id="64-bit-length-top-bit-set"),
        pytest.param(b"\x81\xff" + struct.pack("!Q", 1 << 63), id="64-bit-length-top-bit-only"),
        pytest.param(b"\x81\xff" + struct.pack("!Q", (1 << 63) - 1), id="largest-64-bit-length"),
        pytest.param(b"\x81\xff" + struct.pack("!Q", 1 << 40), id="a-terabyte"),
        pytest.param(b"\x81\xfe" + struct.pack("!H", FRAME_LIMIT + 1), id="one-past-the-frame-limit"),
        pytest.param(b"\x01\xff" + struct.pack("!Q", 1 << 32), id="4-gib-first-fragment"),
    ],
)
def test_header_announcing_a_huge_frame_is_refused_before_any_payload(relay, witness, header):
    hostile = open_peer(relay)
    rss = rss_bytes(relay.proc.pid)
    hostile.send(header + b"\x00\x00\x00\x00")  # the mask key, then silence
    assert next_message(hostile) == CLOSE_TOO_BIG

    # Nothing more is read: a whole message sent now goes nowhere.
    hostile.send(frame(TEXT, b'{"type":"late"}'))
    assert_still_relays(relay, 0, witness)
    assert "TYPE late" not in relay.lines()
    assert rss_bytes(relay.proc.pid) - rss < 32 << 20, "memory was set aside for the announced length"


def test_frame_at_the_limit_waits_out_a_silence_for_its_payload(relay, witness):
    text = message_of_size(FRAME_LIMIT, "patient")
    whole = frame(TEXT, text)
    hostile = open_peer(relay)
    hostile.send(whole[:8])  # the header and mask key only
    assert_still_relays(relay, 0, witness)

    hostile.send(whole[8:])
    assert next_message(witness) == server_frame(text)
    assert_still_relays(relay, 1, witness)


def one_byte_fragments(text: bytes) -> bytes:
    return b"".join(
        frame(TEXT if i == 0 else CONTINUATION, text[i : i + 1], fin=i == len(text) - 1) for i in range(len(text))
    )


@pytest.mark.parametrize("dribbled", [False, True], ids=["one-write", "dribbled-in-tiny-writes"])
def test_thousands_of_one_byte_fragments_arrive_as_one_message(relay, witness, dribbled):
    text = message_of_size(5001, "frag")  # a text frame and 5000 continuations
    stream = one_byte_fragments(text)
    sender = open_peer(relay)
    if dribbled:
        # Headers and mask keys split across reads on the relay's side.
        sender.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rng, at = random.Random(12), 0
        while at < len(stream):
            step = rng.randint(1, 7)
            sender.send(stream[at : at + step])
            at += step
    else:
        sender.send(stream)
    assert next_message(witness, timeout=10) == server_frame(text)
    assert_still_relays(relay, 0, witness)


# --- dropped connections ---------------------------------------------------------------------


WEBSOCKET_CUTS = {
    "mid-header": b"\x81",
    "mid-payload": frame(TEXT, message_of_size(1000, "cut"))[:300],
    "between-fragments": frame(TEXT, b'{"type":"cut",', fin=False),
    "mid-fragment": frame(TEXT, b'{"type":"cut",', fin=False) + frame(CONTINUATION, b'"pad":"' + b"x" * 500)[:100],
}
HTTP_CUTS = {
    "mid-request-line": b"GET / HT",
    "mid-handshake-headers": upgrade_request()[:60],
    "handshake-without-blank-line": upgrade_request()[:-2],
    "mid-body": b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"b" * 500,
    "mid-chunked-body": b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + b"c" * 200,
}
ANSWERED_EARLY = {"mid-body", "mid-chunked-body"}


@pytest.mark.parametrize("how", ["fin", "reset"])
@pytest.mark.parametrize("cut", [*WEBSOCKET_CUTS, *HTTP_CUTS])
def test_connection_dropped_midway_is_let_go(relay, witness, cut, how):
    before = relay.open_connections()
    if cut in WEBSOCKET_CUTS:
        sock, data = open_peer(relay).sock, WEBSOCKET_CUTS[cut]
    else:
        sock, data = relay.connect(), HTTP_CUTS[cut]
    sock.sendall(data)
    if cut in ANSWERED_EARLY:
        # The relay answers before the body is in; read that, so closing sends a plain FIN.
        wire.Connection(sock).response()
    if how == "fin":
        sock.close()
    else:
        abort(sock)

    relay.wait_for_connections(before)
    assert_still_relays(relay, 0, witness)
    assert "TYPE cut" not in relay.lines()


# --- floods ----------------------------------------------------------------------------------


def test_flood_of_pings_is_answered_in_order_up_to_the_last(relay, witness):
    """A pong not written yet gives way to the answer to a later ping (RFC 6455 5.5.3):
    each pong answers one of the pings, in order, and the last ping is answered."""
    count = 5000
    flooder = open_peer(relay)
    payloads = [struct.pack("!I", i) for i in range(count)]
    # Sent from a thread: the pongs must be read meanwhile, or both sides could fill up.
    sending = threading.Thread(target=flooder.send, args=(b"".join(frame(PING, p) for p in payloads),))
    sending.start()
    try:
        answered = []
        while not answered or answered[-1] != count - 1:
            pong = next_message(flooder)
            assert pong[:2] == b"\x8a\x04", pong
            answered.append(struct.unpack("!I", pong[2:])[0])
            assert len(answered) <= count
    finally:
        sending.join(10)
    assert answered == sorted(set(answered))
    assert_still_relays(relay, 0, witness)


def parse_frames(data: bytes) -> tuple[list[tuple[int, bytes]], bytes]:
    """Whole server frames as (first byte, payload), and whatever incomplete tail is left."""
    frames, at = [], 0
    while at + 2 <= len(data):
        size, start = data[at + 1] & 0x7F, at + 2
        if size >= 126:
            width = 2 if size == 126 else 8
            if start + width > len(data):
                break
            size, start = int.from_bytes(data[start : start + width], "big"), start + width
        if start + size > len(data):
            break
        frames.append((data[at], data[start : start + size]))
        at = start + size
    return frames, data[at:]


def test_client_that_never_reads_is_dropped_at_the_cap_and_the_others_lose_nothing(relay):
    size, most = 256 * 1024, 200  # 50 MiB at most, well past the cap and every kernel buffer
    on_wire = size + 10  # with its frame header
    messages = [message_of_size(size, f"bulk{k:03}").decode() for k in range(most)]

    slow_peer = open_slow_reader(relay)
    try:
        peak, sent, dropped_after = asyncio.run(asyncio.wait_for(send_until_dropped(relay, messages, slow_peer), SEND_UNTIL_DROPPED_LIMIT))
        assert dropped_after is not None, f"never dropped after {sent * on_wire} bytes"
        assert peak < 200 << 20, f"relay grew to {peak >> 20} MiB"

        # What reached the slow client is whole messages in order, maybe a cut-off tail, and
        # at most a policy-violation close, never written after half a frame.
        try:
            got = slow_peer.until_eof(timeout=30)
        except ConnectionResetError:
            got = slow_peer.buffer  # a dropped connection may be reset, losing the unread rest
    finally:
        slow_peer.sock.close()
    frames, tail = parse_frames(got)
    texts = [payload for first, payload in frames if first == 0x81]
    assert texts == [m.encode() for m in messages[: len(texts)]]
    others = [(first, payload) for first, payload in frames if first != 0x81]
    if others:
        assert others == [(0x88, struct.pack("!H", POLICY_VIOLATION))], others
        assert frames[-1][0] == 0x88 and not tail

    assert_still_relays(relay, 0, open_peer(relay))


def test_reader_taking_a_16_mib_message_is_not_dropped_for_what_comes_meanwhile(relay):
    biggest = message_of_size(16 << 20, "biggest").decode()
    # 5 MiB in all: with what of the frame the socket has not taken, over the cap.
    chatter = [message_of_size(FRAME_LIMIT, f"m{n:03}").decode() for n in range(320)]

    async def run():
        async with websockets.connect(relay.url, max_size=None) as talker, \
                websockets.connect(relay.url, max_size=None) as sender:
            reader = await asyncio.to_thread(open_peer, relay)
            # Small enough that the frame cannot be taken whole while the reader waits.
            reader.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 << 10)
            await asyncio.to_thread(relay.wait_for_connections, 3)
            sending = asyncio.create_task(
                sender.send(biggest[i : i + FRAME_LIMIT] for i in range(0, len(biggest), FRAME_LIMIT)))

            # The chatter comes once the big frame has begun to reach the reader, and is all
            # at the relay (the sender has it too) before the reader reads on: it waits behind
            # the frame in flight. Chatter that came while the frame still waited for its
            # write to start would be waiting beside it, and that is over the cap.
            head = await asyncio.to_thread(reader.read, 10, 30)
            assert head == b"\x81\x7f" + struct.pack("!Q", len(biggest))
            await sending
            for text in chatter:
                await talker.send(text)
            assert [await asyncio.wait_for(sender.recv(), 30) for _ in chatter] == chatter

            def read():
                payload = reader.read(len(biggest), 30)
                return payload, [next_message(reader, 30) for _ in chatter]

            payload, frames = await asyncio.to_thread(read)
            assert payload == biggest.encode()
            assert frames == [server_frame(text.encode()) for text in chatter]
            reader.sock.close()

    asyncio.run(run())


@pytest.mark.slow
def test_memory_is_given_back_after_slow_readers_and_big_messages(relay):
    """Three rounds of a slow reader dropped at the cap, with ten readers joining while
    its queue fills (so its freed blocks lie between live ones), each round ending with a
    16 MiB message: the relay's memory returns to within 8 MiB of its start."""
    if "libasan" in pathlib.Path(f"/proc/{relay.proc.pid}/maps").read_text():
        pytest.skip("the sanitizer's allocator stands in for the one whose arenas this bounds")
    messages = [message_of_size(16 * 1024, f"bulk{k:05}").decode() for k in range(2400)]
    biggest = message_of_size(16 << 20, "biggest").decode()
    assert_still_relays(relay, 0)
    start = peak = rss_bytes(relay.proc.pid)

    async def big_message():
        async with websockets.connect(relay.url, max_size=None) as sender, \
                websockets.connect(relay.url, max_size=None) as reader:
            await asyncio.to_thread(relay.wait_for_connections, 2)
            await sender.send(biggest[i : i + FRAME_LIMIT] for i in range(0, len(biggest), FRAME_LIMIT))
            assert await asyncio.wait_for(reader.recv(), 30) == biggest

    for _ in range(3):
        slow_peer = open_slow_reader(relay)
        try:
            sending = send_until_dropped(relay, messages, slow_peer, late_readers=10)
            round_peak, _, dropped_after = asyncio.run(asyncio.wait_for(sending, SEND_UNTIL_DROPPED_LIMIT))
            assert dropped_after is not None
        finally:
            slow_peer.sock.close()
        asyncio.run(big_message())
        peak = max(peak, round_peak, rss_bytes(relay.proc.pid))

    # Given back at most a second after the last release; a few for a busy machine.
    deadline = time.monotonic() + 5
    while rss_bytes(relay.proc.pid) > start + (8 << 20) and time.monotonic() < deadline:
        time.sleep(0.1)
    end = rss_bytes(relay.proc.pid)
    assert end <= start + (8 << 20), f"{start >> 20} MiB at start, {peak >> 20} at peak, {end >> 20} after"
    assert_still_relays(relay, 1)


# --- floods of small frames at a peer that never reads ---------------------------------------

# A guard against a queue that holds more than its cap says, not a speed figure: the cap,
# once for what waits and once for the write in flight, and room for the allocator.
FLOOD_ALLOWANCE = 64 << 20


@contextlib.contextmanager
def answering_the_keep_alive(*peers):
    """A pong from each peer every second meanwhile, whatever the test's own sends wait on,
    so that on a slow machine only the cap, not the keep-alive, can end a flood. Only for
    peers that send nothing else meanwhile: a pong must not land inside another frame."""
    done = threading.Event()

    def pong():
        while not done.wait(1):
            for peer in peers:
                with contextlib.suppress(OSError):  # it may be gone already
                    peer.sock.sendall(frame(PONG))

    thread = threading.Thread(target=pong, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join(10)


def assert_flood_held_bounded(relay, start: int, peak: int):
    # ThreadSanitizer's shadow and history grow with everything the relay
    # touches, whatever it holds; the bound is for the relay's own memory.
    if "libtsan" in pathlib.Path(f"/proc/{relay.proc.pid}/maps").read_text():
        return
    assert peak < start + FLOOD_ALLOWANCE, f"{start >> 20} MiB at start, {peak >> 20} at peak"


@pytest.fixture
def flood_relay(start_relay):
    # Under AddressSanitizer, freed frames would wait in its quarantine and count as held.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    return start_relay(env={"ASAN_OPTIONS": asan})


def test_ping_flood_from_a_peer_that_never_reads_holds_one_pong(flood_relay):
    """Empty pings without end, a pong now and then to keep the keep-alive happy, and
    nothing read: a pong not yet written gives way to the next, so the relay holds one."""
    relay = flood_relay
    flooder = open_slow_reader(relay)
    flooder.sock.settimeout(60)
    witness = open_peer(relay)
    start = peak = rss_bytes(relay.proc.pid)
    # The flooder's own pongs go between its bursts, small enough to take well under a
    # keep-alive interval on a slow machine.
    burst = frame(PING) * 10_000 + frame(PONG)
    with answering_the_keep_alive(witness):
        for _ in range(300):  # 3 million pings: a queue slot each would be hundreds of MiB
            flooder.send(burst)
            peak = max(peak, rss_bytes(relay.proc.pid))
        # The relay has read every ping once it relays what came after them.
        after = b'{"type":"after-pings"}'
        flooder.send(frame(TEXT, after))
        assert next_message(witness, 30) == server_frame(after)
    peak = max(peak, rss_bytes(relay.proc.pid))
    assert_flood_held_bounded(relay, start, peak)
    assert_still_relays(relay, 0, witness)
    flooder.sock.close()


def test_reader_that_never_reads_small_messages_is_dropped_at_the_cap(flood_relay):
    """13-byte messages to a reader that takes none of them: each queued frame counts
    what it holds, so the reader is dropped long before its frames' bytes reach the cap,
    and the relay's memory stays bounded meanwhile."""
    relay = flood_relay
    reader = open_slow_reader(relay)
    sender = open_peer(relay)
    sender.sock.settimeout(60)
    text = b'{"type":"mm"}'
    on_wire = len(server_frame(text))
    batch = frame(TEXT, text) * 10_000
    start = peak = rss_bytes(relay.proc.pid)
    sent = 0
    with answering_the_keep_alive(reader):
        while relay.open_connections() == 2 and sent < QUEUE_CAP // on_wire:
            sender.send(batch + frame(PONG))  # the sender's own, between its batches
            sent += 10_000
            peak = max(peak, rss_bytes(relay.proc.pid))
        relay.wait_for_connections(1, timeout=30)
    assert sent * on_wire < QUEUE_CAP, f"not dropped after {sent} messages"
    assert_flood_held_bounded(relay, start, peak)

    # What reached it is whole messages and at most the policy-violation close.
    try:
        got = reader.until_eof(timeout=30)
    except ConnectionResetError:
        got = reader.buffer  # a dropped connection may be reset, losing the unread rest
    reader.sock.close()
    frames, tail = parse_frames(got)
    # Keep-alive pings come too on a machine slow enough to take 10 s over the flood.
    others = [(first, payload) for first, payload in frames if (first, payload) not in ((0x81, text), (0x89, b""))]
    assert others in ([], [(0x88, struct.pack("!H", POLICY_VIOLATION))]), others[:3]
    # The relay answers a ping after it has handled every message sent before it, so
    # once the sender's is answered none of those messages can reach the fresh pair.
    sender.send(frame(PING, b"end"))
    deadline = time.monotonic() + 60
    while sender.frame(max(deadline - time.monotonic(), 0.01)) != b"\x8a\x03end":
        pass
    sender.sock.close()
    assert_still_relays(relay, 0)


@pytest.mark.slow
def test_peer_that_lingers_after_the_closing_handshake_is_closed_within_two_intervals(relay, witness):
    """After both close frames, pongs that answer no ping keep nothing open, and text
    that still comes is still relayed."""
    lingering = open_peer(relay)
    lingering.send(frame(CLOSE, struct.pack("!H", 1000)))
    assert lingering.until_eof() == b"\x88\x02\x03\xe8"
    handshake = time.monotonic()
    relayed = 0
    undecided = None  # the text sent as the relay closed the peer: it may or may not come
    while time.monotonic() - handshake < 30 and relay.open_connections() == 2:
        text = json.dumps({"type": "lingering", "n": relayed}).encode()
        with contextlib.suppress(OSError):  # closed meanwhile
            lingering.send(frame(PONG) + frame(TEXT, text))
            if not relayed_unless_closed(relay, witness, text):
                undecided = server_frame(text)
                break
            relayed += 1
        time.sleep(0.5)  # the pace of a lingering peer, not a wait for the relay
    lasted = time.monotonic() - handshake
    assert relay.open_connections() == 1, "still open after 30 s"
    assert lasted < 20 + 5, f"closed {lasted:.1f} s after the handshake"
    assert relayed > 0
    lingering.sock.close()
    sender, receiver = open_peer(relay), open_peer(relay)
    check = b'{"type":"check"}'
    sender.send(frame(TEXT, check))
    assert next_message(receiver) == server_frame(check)
    got = next_message(witness)
    assert (next_message(witness) if got == undecided else got) == server_frame(check)


def relayed_unless_closed(relay, witness: Peer, text: bytes) -> bool:
    """Whether text reached the witness; False when the relay closed its sender first, since
    a text sent just before that close may be dropped with the connection."""
    deadline = time.monotonic() + HEAD_TIMEOUT
    while time.monotonic() < deadline:
        if witness.buffer or select.select([witness.sock], [], [], 0.05)[0]:
            raw = witness.frame(HEAD_TIMEOUT)
            if raw[0] == 0x80 | PING:
                witness.send(frame(PONG, raw[2:]))
                continue
            assert raw == server_frame(text)
            return True
        if relay.open_connections() < 2:
            return False
    pytest.fail("the text was neither relayed nor its sender closed")


def open_slow_reader(relay) -> Peer:
    """A peer that answers the first ping, then reads no more. Its tiny receive window
    lets the relay's queue fill soon after the kernel buffers."""
    slow = socket.socket()
    try:
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.settimeout(5)
        slow.connect(("127.0.0.1", relay.port))
        peer = Peer(slow)
        peer.send(upgrade_request())
        peer.head()
        assert peer.frame() == b"\x89\x00"
        peer.send(frame(PONG))
    except BaseException:
        slow.close()
        raise
    return peer


async def send_until_dropped(relay, messages, slow_peer: Peer, late_readers=0):
    """Sends big messages to two readers and the slow client until the relay drops it.
    A quarter of the way in, late_readers more clients join and read everything, so what
    the relay holds for them lies between the slow client's queued blocks. The slow client
    sends a pong every 2 s: on a loaded machine, filling its queue may take longer than
    the keep-alive gives a peer that never answers, and the cap is what this is about."""
    size = len(messages[0])
    connect = [websockets.connect(relay.url, max_size=None) for _ in range(3)]
    late = []

    async def read_all(peer):
        async for _ in peer:
            pass

    async with connect[0] as sender, connect[1] as first, connect[2] as second, contextlib.AsyncExitStack() as stack:
        await asyncio.to_thread(relay.wait_for_connections, 4)
        peak, sent, dropped_after = rss_bytes(relay.proc.pid), 0, None
        ponged = time.monotonic()
        # Lock-step: each message is in before the next goes, so what the slow client had
        # queued at any check is at most what was sent by then.
        for k, text in enumerate(messages):
            await sender.send(text[i : i + FRAME_LIMIT] for i in range(0, size, FRAME_LIMIT))
            for listener in (first, second):
                assert await asyncio.wait_for(listener.recv(), 10) == text, f"message {k}"
            sent += 1
            if time.monotonic() - ponged > 2:
                ponged = time.monotonic()
                with contextlib.suppress(OSError):  # it may be gone already
                    slow_peer.send(frame(PONG))
            if late_readers and k == len(messages) // 4:
                for _ in range(late_readers):
                    peer = await stack.enter_async_context(websockets.connect(relay.url, max_size=None))
                    late.append(asyncio.create_task(read_all(peer)))
                    stack.callback(late[-1].cancel)
            peak = max(peak, rss_bytes(relay.proc.pid))
            if dropped_after is None and await asyncio.to_thread(relay.open_connections) <= 3 + len(late):
                dropped_after = k
                assert sent * (size + 10) > QUEUE_CAP, f"dropped after only {sent} messages"
            if dropped_after is not None and k >= dropped_after + 3:
                break  # a few more, to see the others carry on
        return peak, sent, dropped_after


# --- pipelined requests nobody reads ---------------------------------------------------------


METRICS_ON = re.compile(r".* Metrics and health on http://127\.0\.0\.1:(?P<port>\d+)")


def flood_unread(sock: socket.socket, request: bytes, pid: int, most: int, seconds: float) -> tuple[int, int]:
    """Sends the request over and over, reading nothing, until `most` bytes are sent, the
    time is up, or the relay has taken nothing for 3 s. Returns the bytes sent and the
    relay's peak resident memory meanwhile."""
    chunk = request * (65536 // len(request))
    sock.setblocking(False)
    sent, peak = 0, rss_bytes(pid)
    started = progressed = time.monotonic()
    while sent < most and time.monotonic() - started < seconds and time.monotonic() - progressed < 3:
        _, writable, _ = select.select([], [sock], [], 0.1)
        if writable:
            try:
                sent += sock.send(chunk)
                progressed = time.monotonic()
            except BlockingIOError:
                pass
        peak = max(peak, rss_bytes(pid))
    return sent, max(peak, rss_bytes(pid))


@pytest.mark.parametrize(
    "listener, request_bytes",
    [
        pytest.param("relay", b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", id="relay-404"),
        pytest.param("metrics", b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", id="metrics-status-page"),
    ],
)
def test_pipelined_requests_behind_unread_answers_hold_no_memory(start_relay, listener, request_bytes):
    """The answers wait for the peer; the requests behind them wait in its own buffers. Unbounded,
    each MB of requests held about 8 MiB of answers; 100 MB would have held hundreds of MiB."""
    relay = start_relay(env={"HALVETRA_METRICS_BIND": "127.0.0.1:0"})
    port = relay.port if listener == "relay" else int(relay.wait_for_line(METRICS_ON)["port"])
    assert_still_relays(relay, 0)
    start = rss_bytes(relay.proc.pid)

    flooder = socket.socket()
    try:
        # A small window, so that the kernel holds little of the answers on the way.
        flooder.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        flooder.connect(("127.0.0.1", port))
        # Well within the 30 s request limit, which closes a peer that never reads.
        sent, peak = flood_unread(flooder, request_bytes, relay.proc.pid, 100 << 20, seconds=20)
        assert_flood_held_bounded(relay, start, peak)
        assert sent < 100 << 20, "the relay took every request, so it read them all"
    finally:
        abort(flooder)
    assert_still_relays(relay, 1)


# --- stalled requests ------------------------------------------------------------------------


@pytest.mark.slow
def test_request_never_finished_is_closed_after_30_s(relay):
    feed = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 100
    opened = time.monotonic()
    stalled = {name: relay.connect() for name in ("silent", "half-head", "trickle", "half-body")}
    stalled["half-head"].sendall(b"GET / HTTP/1.1\r\nHost: x")
    # Answered at once (no such page), but its body never ends.
    stalled["half-body"].sendall(b"POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345")
    for sock in stalled.values():
        sock.setblocking(False)

    # Others are served while those wait.
    assert_still_relays(relay, 0)

    closed, received, fed = {}, {name: b"" for name in stalled}, 0
    deadline = opened + HEAD_TIMEOUT + 10
    while len(closed) < len(stalled) and time.monotonic() < deadline:
        # One byte a second on the trickle: activity that never completes a head buys no time.
        if "trickle" not in closed and fed < len(feed) and time.monotonic() - opened >= fed:
            stalled["trickle"].send(feed[fed : fed + 1])
            fed += 1
        ready, _, _ = select.select([s for n, s in stalled.items() if n not in closed], [], [], 0.1)
        for sock in ready:
            name = next(n for n, s in stalled.items() if s is sock)
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                # The trickle may send its next byte just after the close: TCP answers that
                # with a reset, which is as closed as a FIN.
                assert name == "trickle", f"{name} was reset"
                data = b""
            received[name] += data
            if not data:
                closed[name] = time.monotonic() - opened

    assert set(closed) == set(stalled), f"still open after {deadline - opened:.0f} s: {set(stalled) - set(closed)}"
    for name, after in closed.items():
        assert HEAD_TIMEOUT - 1 <= after <= HEAD_TIMEOUT + 3, f"{name} closed after {after:.1f} s"
    assert received.pop("half-body").startswith(b"HTTP/1.1 404 Not Found\r\n")
    assert received == {name: b"" for name in ("silent", "half-head", "trickle")}
    relay.wait_for_connections(0)
    assert_still_relays(relay, 1)
