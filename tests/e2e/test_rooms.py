"""HALVETRA_ROOMS=on: a peer's room=NAME picks its room, and a message reaches its room only."""

import re
import time

import pytest

from conftest import STAMP, assert_switch_refused, free_port
from test_metrics import VARIABLE as METRICS_BIND, scrape, wait_for_health
from test_websocket import (
    BAD_REQUEST,
    CONNECTED,
    NOT_FOUND,
    SAMPLE_ACCEPT,
    TEXT,
    Peer,
    frame,
    open_peer,
    server_frame,
    switching,
    upgrade_request,
)

ROOMS = "HALVETRA_ROOMS"


def message(sender: str, n: int = 0) -> bytes:
    return b'{"type":"note","from":"%s","n":%d}' % (sender.encode(), n)


def open_peers(relay, targets: dict) -> dict:
    return {name: open_peer(relay, target=target) for name, target in targets.items()}


def assert_reaches_exactly(relay, peers: dict, sender: str, expected: set):
    """Sends from sender; expected get it. Then a probe joins each other peer's
    room and sends there, so a peer that got the message shows it first."""
    text = message(sender)
    before = relay.lines()
    peers[sender].send(frame(TEXT, text))
    for name in sorted(expected):
        assert peers[name].frame() == server_frame(text), name
    traced = ["TYPE note"] + ["SEND TO SOCKET"] * len(expected)
    relay.wait_until(lambda lines: lines[len(before):] == traced, what=f"the trace lines {traced}")
    # A peer that got nothing reads the next message meant for it first.
    for name, peer in peers.items():
        if name in expected or name == sender:
            continue
        probe = open_peer(relay, target=TARGETS.get(name, b"/"))
        probe.send(frame(TEXT, message("probe")))
        assert peer.frame() == server_frame(message("probe")), f"{name} got another room's message"
        probe.sock.close()


TARGETS = {
    "a1": b"/?room=a",
    "a2": b"/?x=1&room=a",
    "b": b"/?room=b",
    "plus": b"/?room=a+b",
    "blank": b"/?room=a%20b",
    "d1": b"/",
    "d2": b"/?other=room",
}


@pytest.fixture
def roomed(start_relay):
    relay = start_relay(env={ROOMS: "on"})
    return relay, open_peers(relay, TARGETS)


@pytest.mark.parametrize(
    "sender, expected",
    [
        pytest.param("a1", {"a2"}, id="named-room"),
        pytest.param("d2", {"d1"}, id="default-room"),
        pytest.param("b", set(), id="alone-in-its-room"),
        pytest.param("plus", set(), id="plus-is-not-blank"),
    ],
)
def test_a_message_reaches_the_other_members_of_its_room_only(roomed, sender, expected):
    relay, peers = roomed
    assert_reaches_exactly(relay, peers, sender, expected)


def test_without_rooms_the_query_makes_no_difference(start_relay):
    relay = start_relay(env={ROOMS: "off"})
    # Names the room check would refuse are no concern here.
    peers = open_peers(relay, {**TARGETS, "bad": b"/?room=", "twice": b"/?room=a&room=b"})
    text = message("a1")
    peers["a1"].send(frame(TEXT, text))
    for name, peer in peers.items():
        if name != "a1":
            assert peer.frame() == server_frame(text), name


@pytest.mark.parametrize(
    "target",
    [
        b"/?room=",
        b"/?room",
        b"/?room=a&room=a",
        b"/?room=%zz",
        b"/?room=%FF%FE",
        b"/?room=" + b"r" * 65,
    ],
)
def test_a_bad_room_is_refused_with_400_and_not_switched(start_relay, target):
    relay = start_relay(env={ROOMS: "on"})
    peer = Peer(relay.connect())
    peer.send(upgrade_request(target=target))
    response = peer.response()
    assert re.fullmatch(BAD_REQUEST, response), response
    relay.wait_for_line(re.compile(rf"{STAMP} error .*StatusError\.400: Bad Request"))
    peer.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert re.fullmatch(NOT_FOUND, peer.response())
    assert CONNECTED not in relay.lines()

    longest = Peer(relay.connect())
    longest.send(upgrade_request(target=b"/?room=" + b"r" * 64))
    assert re.fullmatch(switching(SAMPLE_ACCEPT), longest.head())


def test_rooms_show_in_the_metrics_and_go_with_their_last_member(start_relay):
    port = free_port()
    relay = start_relay(env={ROOMS: "on", METRICS_BIND: f"127.0.0.1:{port}"})
    wait_for_health(port, 200)
    peers = open_peers(relay, {"a1": b"/?room=a", "a2": b"/?room=a", "b": b"/?room=b", "d": b"/"})
    samples = scrape(port)
    assert samples[("halvetra_rooms", ())] == 3
    assert samples[("halvetra_room_peers_bucket", (("le", "1"),))] == 2
    assert samples[("halvetra_room_peers_bucket", (("le", "2"),))] == 3
    assert samples[("halvetra_room_peers_count", ())] == 3
    assert samples[("halvetra_room_peers_sum", ())] == 4

    for name in ("a1", "a2", "b"):
        peers[name].sock.close()
    relay.wait_for_connections(1)
    # A leave is counted on its loop after the close, so give it a moment.
    deadline = time.monotonic() + 5
    while scrape(port)[("halvetra_rooms", ())] != 1:
        assert time.monotonic() < deadline, scrape(port)
        time.sleep(0.02)
    # A room whose members all left starts afresh for its next member.
    a3, a4 = open_peer(relay, target=b"/?room=a"), open_peer(relay, target=b"/?room=a")
    a3.send(frame(TEXT, message("a3")))
    assert a4.frame() == server_frame(message("a3"))


def test_without_rooms_the_metrics_have_no_room_families(start_relay):
    port = free_port()
    relay = start_relay(env={METRICS_BIND: f"127.0.0.1:{port}"})
    wait_for_health(port, 200)
    open_peer(relay, target=b"/?room=a")
    assert not any(name.startswith("halvetra_room") for name, _ in scrape(port))


@pytest.mark.parametrize("value", ["ON", "yes", "1", ""])
def test_a_value_other_than_on_or_off_ends_the_start(run_relay, value):
    assert_switch_refused(run_relay, ROOMS, value)
