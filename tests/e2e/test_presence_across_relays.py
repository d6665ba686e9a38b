"""Peer ids across relays: presence, senders and messages to one peer, through a Redis channel."""

import json
import re
import signal
import time

from conftest import STAMP, free_port
from test_backplane import LOST, start_linked
from test_metrics import VARIABLE as METRICS_BIND, scrape, wait_for_health
from test_websocket import PING, PONG, TEXT, frame, open_peer

IDS = {"HALVETRA_PEER_IDS": "on"}
OTHER_KIND = re.compile(rf"{STAMP} warning net\.halvetra\.application : Backplane: a relay with peer ids "
                        r"(?P<kind>on|off) publishes on channel \S+; .*")


def payload_of(raw: bytes) -> bytes:
    size = raw[1] & 0x7F
    start = 2 if size < 126 else 4 if size == 126 else 10
    return raw[start:]


def next_text(peer, timeout: float = 10.0) -> bytes:
    """The next text message the relay sends peer, keeping it alive meanwhile."""
    deadline = time.monotonic() + timeout
    while True:
        raw = peer.frame(timeout=max(0.1, deadline - time.monotonic()))
        if raw[0] == 0x80 | PING:
            peer.send(frame(PONG, payload_of(raw)))
            continue
        assert raw[0] == 0x80 | TEXT, raw
        return payload_of(raw)


def next_notice(peer, timeout: float = 10.0) -> dict:
    return json.loads(next_text(peer, timeout))


class Member:
    """A peer with peer ids on: its id, and whom it was told of in its welcome."""

    def __init__(self, relay, target=b"/"):
        self.relay = relay
        self.peer = open_peer(relay, target=target)
        welcome = next_notice(self.peer)
        assert welcome["type"] == "welcome", welcome
        self.id = welcome["id"]
        self.welcomed = {entry["id"] for entry in welcome["peers"]}

    def send(self, message: dict | bytes):
        text = message if isinstance(message, bytes) else json.dumps(message, separators=(",", ":")).encode()
        self.peer.send(frame(TEXT, text))

    def next(self, timeout: float = 10.0) -> dict:
        return next_notice(self.peer, timeout)

    def expect(self, kind: str, of: "Member", timeout: float = 10.0):
        assert self.next(timeout) == {"type": kind, "id": of.id}

    def learns(self, *others: "Member"):
        """Each of others is known to this member exactly once: in its welcome, or by one
        peer-joined, in whatever order they come."""
        missing = {other.id for other in others} - self.welcomed
        joined = [self.next() for _ in missing]
        assert sorted(notice["id"] for notice in joined) == sorted(missing), joined
        assert all(notice == {"type": "peer-joined", "id": notice["id"]} for notice in joined), joined

    def close(self):
        self.peer.sock.close()


def assert_nothing_more(members, relay):
    """A probe on relay shows what else each member had been sent: nothing before its joining."""
    probe = Member(relay)
    for member in members:
        member.learns(probe)
    probe.send({"type": "probe"})
    for member in members:
        assert member.next() == {"from": probe.id, "type": "probe"}, member.id
    probe.close()
    for member in members:
        member.expect("peer-left", probe)


def meet(*members):
    """Members that all know of each other."""
    for member in members:
        member.learns(*[other for other in members if other is not member])


def test_presence_and_senders_cross_relays(start_relay, redis_server):
    server = redis_server()
    one, two = start_linked(start_relay, server, 2, env=IDS)
    a = Member(one)
    x = Member(two)
    x.learns(a)  # from here, relay two knows a
    b = Member(two)
    assert b.welcomed == {a.id, x.id}
    a.learns(x)
    a.expect("peer-joined", b)
    x.expect("peer-joined", b)

    # The sender's id goes first; every other byte, leading blanks included, as sent.
    a.peer.send(frame(TEXT, b'  {"type":"offer","sdp":"v=0"}'))
    for member in (b, x):
        assert next_text(member.peer) == ('  {"from":"%s","type":"offer","sdp":"v=0"}' % a.id).encode()

    # A peer that leaves, and a relay that stops: its peers leave while their connections still stand.
    x.close()
    a.expect("peer-left", x)
    b.expect("peer-left", x)
    two.proc.send_signal(signal.SIGINT)
    a.expect("peer-left", b, timeout=5)
    b.close()
    two.stop()
    probe = Member(one)
    assert probe.welcomed == {a.id}


def test_a_message_to_one_peer_on_another_relay_reaches_it_alone(start_relay, redis_server):
    server = redis_server()
    one, two = start_linked(start_relay, server, 2, env=IDS)
    a, c = Member(one), Member(one)
    b, d = Member(two), Member(two)
    meet(a, b, c, d)

    text = b'{"type":"candidate","to":"%s","n":1}' % b.id.encode()
    a.send(text)
    assert next_text(b.peer) == b'{"from":"%s",' % a.id.encode() + text[1:]
    # Then a broadcast: each other member's next message, so the directed one reached nobody else.
    a.send({"type": "after"})
    for member in (b, c, d):
        assert member.next() == {"from": a.id, "type": "after"}
    # Nor did either relay trace it for anyone but b.
    one.wait_for_count("TYPE after", 1)
    assert one.lines().count("TYPE candidate") == 1
    two.wait_for_count("TYPE after", 1)
    assert two.lines().count("TYPE candidate") == 1
    assert_nothing_more([a, b], two)


def test_a_relay_that_comes_later_learns_the_others_members(start_relay, redis_server):
    server = redis_server()
    (one,) = start_linked(start_relay, server, 1, env=IDS)
    a = Member(one)
    port = free_port()
    (two,) = start_linked(start_relay, server, 1, env={**IDS, METRICS_BIND: f"127.0.0.1:{port}"})
    wait_for_health(port, 200)
    deadline = time.monotonic() + 10
    while scrape(port)[("halvetra_remote_peers", ())] != 1:
        assert time.monotonic() < deadline, "the later relay never learned of the earlier's peer"
        time.sleep(0.05)
    b = Member(two)
    assert b.welcomed == {a.id}
    a.expect("peer-joined", b)


def test_a_killed_relays_peers_leave_the_others_within_10_s(start_relay, redis_server):
    server = redis_server()
    one, two = start_linked(start_relay, server, 2, env=IDS)
    a = Member(one)
    b = Member(two)
    c = Member(two)
    meet(a, b, c)

    two.kill()
    killed = time.monotonic()
    gone = {a.next(timeout=10)["id"], a.next(timeout=10 - (time.monotonic() - killed))["id"]}
    assert gone == {b.id, c.id}
    assert time.monotonic() - killed < 10
    assert_nothing_more([a], one)


def test_presence_leaves_with_redis_and_comes_back_with_it(start_relay, redis_server):
    server = redis_server()
    one, two = start_linked(start_relay, server, 2, env=IDS)
    a = Member(one)
    b = Member(two)
    meet(a, b)

    server.stop()
    for relay in (one, two):
        relay.wait_for_line(LOST, timeout=10)
    a.expect("peer-left", b)
    b.expect("peer-left", a)
    # Meanwhile each relay serves its own.
    c = Member(one)
    assert c.welcomed == {a.id}
    a.expect("peer-joined", c)

    server.start()
    # Within the back-off, and a round trip more.
    a.expect("peer-joined", b, timeout=30)
    c.expect("peer-joined", b, timeout=30)
    assert sorted([b.next(timeout=30)["id"], b.next(timeout=30)["id"]]) == sorted([a.id, c.id])
    b.send({"type": "back"})
    for member in (a, c):
        assert member.next() == {"from": b.id, "type": "back"}
    assert_nothing_more([a, b, c], one)


def test_relays_of_the_other_kind_on_one_channel_are_logged_once_and_ignored(start_relay, redis_server):
    server = redis_server()
    on = start_linked(start_relay, server, 1, env=IDS)[0]
    off = start_linked(start_relay, server, 1)[0]
    member = Member(on)
    plain, listener = open_peer(off), open_peer(off)
    for n in range(3):
        plain.send(frame(TEXT, b'{"type":"note","n":%d}' % n))
        assert next_text(listener) == b'{"type":"note","n":%d}' % n
    member.send({"type": "hello"})
    # Each logs the other kind once, heartbeats and all.
    on.wait_for_line(OTHER_KIND)
    off.wait_for_line(OTHER_KIND)
    time.sleep(1.5)  # another heartbeat or two from the relay with peer ids
    for relay, kind in [(on, "off"), (off, "on")]:
        lines = [line for line in relay.lines() if OTHER_KIND.fullmatch(line)]
        assert [OTHER_KIND.fullmatch(line)["kind"] for line in lines] == [kind], lines

    # Nothing crossed: each side's next message is a local one.
    probe = Member(on)
    assert probe.welcomed == {member.id}
    member.expect("peer-joined", probe)
    local = open_peer(off)
    local.send(frame(TEXT, b'{"type":"local"}'))
    assert next_text(listener) == b'{"type":"local"}'


def test_presence_keeps_to_each_room_across_relays(start_relay, redis_server):
    server = redis_server()
    one, two = start_linked(start_relay, server, 2, env={**IDS, "HALVETRA_ROOMS": "on"})
    a = Member(one, target=b"/?room=x")
    c = Member(one, target=b"/?room=y")
    b = Member(two, target=b"/?room=x")
    d = Member(two, target=b"/?room=y")
    meet(a, b)
    meet(c, d)
    assert a.id not in d.welcomed and c.id not in b.welcomed
    a.send({"type": "in-x"})
    assert b.next() == {"from": a.id, "type": "in-x"}
    # To a member of another room: to nobody.
    c.send({"type": "across", "to": b.id})
    c.send({"type": "in-y"})
    assert d.next() == {"from": c.id, "type": "in-y"}
    a.send({"type": "x-again"})
    assert b.next() == {"from": a.id, "type": "x-again"}
    b.close()
    a.expect("peer-left", b)
    d.send({"type": "still-y"})
    assert c.next() == {"from": d.id, "type": "still-y"}


def test_the_records_on_the_channel(start_relay, redis_server):
    server = redis_server()
    (relay,) = start_linked(start_relay, server, 1, env={**IDS, "HALVETRA_ROOMS": "on"})
    listener = server.client()
    assert listener.call("SUBSCRIBE", "halvetra-test")[0] == b"subscribe"

    stranger = b"halvetra/2 " + b"1" * 32

    def record(kind: bytes) -> bytes:
        """The relay's next record but its heartbeats."""
        while True:
            _, _, text = listener.reply()
            if not text.endswith(b" heartbeat") and not text.startswith(stranger):
                assert re.fullmatch(rb"halvetra/2 [0-9a-f]{32} " + kind + rb"( .*)?", text, re.S), text
                return text

    member = Member(relay, target=b"/?room=caf%C3%A9")
    joined = record(b"joined")
    instance = joined.split(b" ")[1]
    head = b"halvetra/2 " + instance
    assert joined == head + b" joined 5:caf\xc3\xa9 " + member.id.encode() + b" -"
    member.send({"type": "note"})
    assert record(b"message") == head + b" message 5:caf\xc3\xa9 " + member.id.encode() + \
        b' - {"from":"%s","type":"note"}' % member.id.encode()
    # A hello from another relay brings this one's snapshot: all its peers, in one chunk here.
    server.client().call("PUBLISH", "halvetra-test", stranger + b" hello")
    assert record(b"snapshot") == head + b" snapshot 2 0/1 5:caf\xc3\xa9 " + member.id.encode() + b" -"
    member.close()
    assert record(b"left") == head + b" left 5:caf\xc3\xa9 " + member.id.encode()
    listener.close()
