"""HALVETRA_PEER_IDS=on: each peer gets an id and a welcome, hears who comes and goes in its
room, finds the sender's id in what it gets, and may send to one member."""

import base64
import json
import os
import re
import signal
import socket
import struct
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BANNER, free_port
from test_metrics import VARIABLE as METRICS_BIND, scrape, wait_for_health
from test_websocket import (
    CLOSE,
    CLOSE_NORMAL,
    EMPTY_PING,
    TEXT,
    Peer,
    accept_for,
    frame,
    open_peer,
    server_frame,
    switching,
    upgrade_request,
)

PEER_IDS = "HALVETRA_PEER_IDS"
SENT = "SEND TO SOCKET"
ID = rb"[A-Za-z0-9_-]{16,32}"
WELCOME = re.compile(rb'\{"type":"welcome","id":"(' + ID + rb')","peers":\[(.*)\]\}')


def text_of(raw: bytes) -> bytes:
    """The payload of one unfragmented server text frame."""
    assert raw[0] == 0x81, raw
    size, at = raw[1], 2
    if size == 126:
        size, at = struct.unpack("!H", raw[2:4])[0], 4
    assert len(raw) == at + size, raw
    return raw[at:]


def joined(peer_id: bytes) -> bytes:
    return server_frame(b'{"type":"peer-joined","id":"%s"}' % peer_id)


def left(peer_id: bytes) -> bytes:
    return server_frame(b'{"type":"peer-left","id":"%s"}' % peer_id)


def with_from(peer_id: bytes, text: bytes) -> bytes:
    """text as the relay forwards it from that sender: the id first, every other byte kept."""
    brace = text.index(b"{")
    return server_frame(text[: brace + 1] + b'"from":"%s",' % peer_id + text[brace + 1 :])


def open_member(relay, target: bytes = b"/") -> Peer:
    """A peer through the handshake and its first ping, its welcome read: .id, .others."""
    peer = open_peer(relay, target=target)
    peer.welcome = text_of(peer.frame())
    match = WELCOME.fullmatch(peer.welcome)
    assert match, peer.welcome
    peer.id = match[1]
    peer.others = set(re.findall(rb'\{"id":"(' + ID + rb')"\}', match[2]))
    return peer


def members(relay, count: int, target: bytes = b"/") -> list[Peer]:
    """Peers in one room, each having heard of every later one exactly once."""
    peers = []
    for _ in range(count):
        peer = open_member(relay, target)
        assert peer.others == {other.id for other in peers}
        for other in peers:
            assert other.frame() == joined(peer.id)
        peers.append(peer)
    return peers


@pytest.fixture
def named(start_relay):
    return start_relay(env={PEER_IDS: "on"})


def test_welcome_notices_and_the_sender_byte_for_byte(named):
    relay = named
    a = open_member(relay)
    assert a.welcome == b'{"type":"welcome","id":"%s","peers":[]}' % a.id
    b = open_member(relay)
    assert b.welcome == b'{"type":"welcome","id":"%s","peers":[{"id":"%s"}]}' % (b.id, a.id)
    assert a.frame() == joined(b.id)

    mark = len(relay.lines())
    text = b' \t\r\n{"type":"offer","sdp":"v=0"}'
    b.send(frame(TEXT, text))
    assert a.frame() == server_frame(b' \t\r\n{"from":"%s","type":"offer","sdp":"v=0"}' % b.id)
    # Gone without a close frame, the connection cut: a leave all the same.
    b.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    b.sock.close()
    assert a.frame() == left(b.id)
    # The notices leave no trace lines.
    relay.wait_for_connections(1)
    assert relay.lines()[mark:] == ["TYPE offer", SENT]


def test_to_reaches_its_member_and_nobody_else(named):
    relay = named
    a, b, c = members(relay, 3)
    mark = len(relay.lines())
    text = b'{"type":"answer","to":"%s","sdp":"x"}' % c.id
    a.send(frame(TEXT, text))
    assert c.frame() == with_from(a.id, text)
    relay.wait_until(lambda lines: lines[mark:] == ["TYPE answer", SENT], what="one delivery")
    # The id is compared after unescaping.
    escaped = b'{"type":"ice","to":"\\u%04x%s"}' % (c.id[0], c.id[1:])
    a.send(frame(TEXT, escaped))
    assert c.frame() == with_from(a.id, escaped)
    # b got neither: the next thing it hears is the next broadcast.
    probe = b'{"type":"probe"}'
    a.send(frame(TEXT, probe))
    assert b.frame() == with_from(a.id, probe)
    assert c.frame() == with_from(a.id, probe)


DROPPED = [
    pytest.param(b'{"type":"x","to":"AAAAAAAAAAAAAAAA"}', "to_unknown", id="to-nobody"),
    pytest.param(b'{"type":"x","to":"%(self)s"}', "to_unknown", id="to-itself"),
    pytest.param(b'{"type":"x","t\\u006f":"AAAAAAAAAAAAAAAA"}', "to_unknown", id="escaped-to"),
    pytest.param(b'{"type":"x","to":null}', "to_not_string", id="to-null"),
    pytest.param(b'{"type":"x","to":"%(other)s","to":"%(other)s"}', "to_not_string", id="to-twice"),
    pytest.param(b'{"type":"x","from":"%(other)s"}', "has_from", id="from"),
    pytest.param(b'{"type":"x","fr\\u006fm":"%(other)s"}', "has_from", id="escaped-from"),
    pytest.param(b'{"type":"welcome","id":"x","peers":[]}', "reserved_type", id="welcome"),
    pytest.param(b'{"type":"peer\\u002djoined","id":"x"}', "reserved_type", id="escaped-joined"),
    pytest.param(b'{"type":"peer-left","id":"x"}', "reserved_type", id="left"),
]
OUTCOMES = ["to_unknown", "to_not_string", "has_from", "reserved_type"]


def received(samples: dict, outcome: str):
    return samples.get(("halvetra_messages_received_total", (("outcome", outcome),)))


@pytest.mark.parametrize("text, outcome", DROPPED)
def test_a_dropped_message_is_counted_by_its_outcome_and_leaves_no_trace(start_relay, text, outcome):
    port = free_port()
    relay = start_relay(env={PEER_IDS: "on", METRICS_BIND: f"127.0.0.1:{port}"})
    wait_for_health(port, 200)
    a, b = members(relay, 2)
    assert {name: received(scrape(port), name) for name in OUTCOMES} == dict.fromkeys(OUTCOMES, 0)

    mark = len(relay.lines())
    a.send(frame(TEXT, text % {b"self": a.id, b"other": b.id}))
    probe = b'{"type":"probe"}'
    a.send(frame(TEXT, probe))
    assert b.frame() == with_from(a.id, probe)
    relay.wait_until(lambda lines: len(lines) >= mark + 2)
    assert relay.lines()[mark:] == ["TYPE probe", SENT]
    samples = scrape(port)
    assert {name: received(samples, name) for name in OUTCOMES} == {
        name: int(name == outcome) for name in OUTCOMES
    }
    assert received(samples, "relayed") == 1


def test_without_peer_ids_the_relay_is_as_it_was(start_relay):
    port = free_port()
    relay = start_relay(env={PEER_IDS: "off", METRICS_BIND: f"127.0.0.1:{port}"})
    wait_for_health(port, 200)
    a, b = open_peer(relay), open_peer(relay)
    text = b'{"type":"x","from":"me","to":"you"}'
    a.send(frame(TEXT, text))
    # No welcome, no notice: the message is the first thing b hears, unchanged.
    assert b.frame() == server_frame(text)
    samples = scrape(port)
    assert not any(received(samples, name) is not None for name in OUTCOMES)


def test_ids_are_unique_over_10000_admissions(named):
    relay = named

    def admit(count: int) -> list[bytes]:
        ids = []
        for _ in range(count):
            peer = Peer(socket.create_connection((relay.host, relay.port), timeout=30))
            key = base64.b64encode(os.urandom(16))
            peer.send(upgrade_request(key))
            assert re.fullmatch(switching(accept_for(key)), peer.head(timeout=30))
            assert peer.read(2, timeout=30) == EMPTY_PING
            ids.append(WELCOME.fullmatch(text_of(peer.frame(timeout=30)))[1])
            peer.sock.close()
        return ids

    with ThreadPoolExecutor(8) as pool:
        ids = [peer_id for batch in pool.map(admit, [1250] * 8) for peer_id in batch]
    assert len(ids) == 10000
    assert len(set(ids)) == 10000


def test_a_peer_that_comes_speaks_and_goes_is_heard_in_that_order(named):
    """Peers that join, send and close at once, many at a time on the relay's loops, while
    others watch: each watcher hears of each one joining, then its messages, then its leaving."""
    relay = named
    watchers = members(relay, 3)
    flashes, messages = 60, 5

    def flash(_: int) -> bytes:
        peer = Peer(socket.create_connection((relay.host, relay.port), timeout=30))
        key = base64.b64encode(os.urandom(16))
        burst = b"".join(frame(TEXT, b'{"type":"m","n":%d}' % n) for n in range(messages))
        peer.send(upgrade_request(key) + burst + frame(CLOSE, b"\x03\xe8"))
        peer.head(timeout=30)
        assert peer.read(2, timeout=30) == EMPTY_PING
        peer_id = WELCOME.fullmatch(text_of(peer.frame(timeout=30)))[1]
        peer.until_eof(timeout=30)  # what others sent, then the close
        peer.sock.close()
        return peer_id

    with ThreadPoolExecutor(6) as pool:
        ids = set(pool.map(flash, range(flashes)))
    assert len(ids) == flashes

    for watcher in watchers:
        heard: dict[bytes, list] = {}
        while sum(events[-1:] == ["left"] for events in heard.values()) < flashes:
            message = json.loads(text_of(watcher.frame(timeout=30)))
            kind = message["type"]
            sender = (message["id"] if kind.startswith("peer-") else message["from"]).encode()
            events = heard.setdefault(sender, [])
            if kind == "peer-joined":
                assert events == [], (sender, events)
                events.append("joined")
            else:
                assert events[:1] == ["joined"] and events[-1:] != ["left"], (sender, kind, events)
                events.append("left" if kind == "peer-left" else message["n"])
        assert heard == {peer_id: ["joined", *range(messages), "left"] for peer_id in ids}


def test_presence_stays_in_its_room(start_relay):
    relay = start_relay(env={PEER_IDS: "on", "HALVETRA_ROOMS": "on"})
    x1 = open_member(relay, b"/?room=x")
    y1 = open_member(relay, b"/?room=y")
    assert y1.others == set()
    x2 = open_member(relay, b"/?room=x")
    assert x2.others == {x1.id}
    assert x1.frame() == joined(x2.id)
    x2.sock.close()
    assert x1.frame() == left(x2.id)
    # y1 heard nothing of room x: the first thing it hears is its own room's news.
    y2 = open_member(relay, b"/?room=y")
    assert y2.others == {y1.id}
    assert y1.frame() == joined(y2.id)


def test_at_a_stop_the_members_hear_nothing_of_each_other(named):
    relay = named
    a, b, c = members(relay, 3)
    mark = len(relay.lines())
    relay.proc.send_signal(signal.SIGINT)
    relay.wait_until(lambda lines: "" in lines[mark:], what="the stop")
    b.send(frame(CLOSE, b"\x03\xe8"))
    assert b.frame() == CLOSE_NORMAL
    b.sock.close()
    relay.wait_for_connections(2)
    # a would have heard of b before this; the stop still relays.
    probe = b'{"type":"probe"}'
    c.send(frame(TEXT, probe))
    assert a.frame() == with_from(c.id, probe)
    a.sock.close()
    c.sock.close()
    assert relay.wait(15) == 0


@pytest.mark.parametrize("value", ["ON", "1", ""])
def test_a_value_other_than_on_or_off_ends_the_start(run_relay, value):
    result = run_relay("serve", "--bind", f"127.0.0.1:{free_port()}", env={PEER_IDS: value})
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[:2] == BANNER
    assert lines[-1] == f'error main : {PEER_IDS}: "{value}" is neither on nor off', lines
