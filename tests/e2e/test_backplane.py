"""Several relays share one meeting space through a Redis channel (HALVETRA_REDIS_URL)."""

import os
import re
import signal
import time

import pytest

from conftest import BANNER, STAMP, free_port
from test_metrics import VARIABLE as METRICS_BIND, scrape, wait_for_health
from test_websocket import FRAME_LIMIT, TEXT, fragments, frame, message_of_size, open_peer, server_frame

CONNECTED = re.compile(rf"{STAMP} notice net\.halvetra\.application : Backplane connected to Redis at \S+, channel (?P<channel>\S+)")
CONNECTED_AGAIN = re.compile(rf"{STAMP} notice net\.halvetra\.application : Backplane connected again to Redis at \S+")
LOST = re.compile(rf"{STAMP} warning net\.halvetra\.application : Backplane lost Redis at \S+ .*")
REFUSED = re.compile(rf"{STAMP} error net\.halvetra\.application : Backplane: Redis at \S+ refused us .*")


def environment(server, channel="halvetra-test", password=None, **more) -> dict:
    auth = f":{password}@" if password else ""
    return {"HALVETRA_REDIS_URL": f"redis://{auth}127.0.0.1:{server.port}",
            "HALVETRA_REDIS_CHANNEL": channel, **more}


def start_linked(start_relay, server, count, env=None, channel="halvetra-test"):
    """count relays on one channel, each connected to Redis."""
    relays = [start_relay(env=environment(server, channel, **(env or {}))) for _ in range(count)]
    for relay in relays:
        relay.wait_for_line(CONNECTED, timeout=10)
    return relays


def message(sender: str, n: int) -> bytes:
    return b'{"type":"note","from":"%s","n":%d}' % (sender.encode(), n)


def assert_nothing_more(peers, relay_of):
    """A probe from each relay's default room shows what else a peer had been sent."""
    for name, peer in peers.items():
        relay = relay_of[name]
        probe = open_peer(relay)
        probe.send(frame(TEXT, message("probe", 0)))
        assert peer.frame() == server_frame(message("probe", 0)), f"{name} got more than it should"
        probe.sock.close()


@pytest.mark.parametrize("relay_count", [2, 3])
def test_every_peer_gets_every_other_peers_messages_once_in_order(start_relay, redis_server, relay_count):
    server = redis_server()
    relays = start_linked(start_relay, server, relay_count)
    # Two peers on each relay.
    peers, relay_of = {}, {}
    for r, relay in enumerate(relays):
        for p in range(2):
            name = f"r{r}p{p}"
            peers[name], relay_of[name] = open_peer(relay), relay
    count = 20
    for n in range(count):
        for name, peer in peers.items():
            peer.send(frame(TEXT, message(name, n)))

    for name, peer in peers.items():
        got = {other: [] for other in peers if other != name}
        for _ in range(count * (len(peers) - 1)):
            body = peer.frame()
            match = re.fullmatch(rb'\x81.{1}\{"type":"note","from":"(\w+)","n":(\d+)\}', body, re.S)
            assert match, body
            got[match[1].decode()].append(int(match[2]))
        # Per sender in order, each exactly once, never its own.
        assert got == {other: list(range(count)) for other in got}, name

    # A message from another relay is traced as a local one: its type, then one
    # line per recipient here (one for a local sender's, both local peers for a remote's).
    remote = len(peers) - 2
    traced = (count * len(peers), count * (2 * 1 + remote * 2))
    relays[0].wait_until(lambda lines: (lines.count("TYPE note"), lines.count("SEND TO SOCKET")) == traced,
                         what=f"{traced} TYPE and SEND lines")
    assert_nothing_more(peers, relay_of)


def test_rooms_meet_across_relays(start_relay, redis_server):
    server = redis_server()
    first, second = start_linked(start_relay, server, 2, env={"HALVETRA_ROOMS": "on"})
    plain = start_linked(start_relay, server, 1)[0]  # rooms off: the default room only
    a1, a2 = open_peer(first, target=b"/?room=a"), open_peer(second, target=b"/?room=a")
    b2 = open_peer(second, target=b"/?room=b")
    d1, d2, d3 = open_peer(first), open_peer(second), open_peer(plain, target=b"/?room=a")

    a1.send(frame(TEXT, message("a1", 0)))
    assert a2.frame() == server_frame(message("a1", 0))
    d1.send(frame(TEXT, message("d1", 0)))
    assert d2.frame() == server_frame(message("d1", 0))
    assert d3.frame() == server_frame(message("d1", 0))  # room ignored where rooms are off
    b2.send(frame(TEXT, message("b2", 0)))

    # Nobody got anything else: each peer's next message is the one meant for it.
    for peer, relay, target in [(a2, second, b"/?room=a"), (b2, second, b"/?room=b"),
                                (d2, second, b"/"), (d3, plain, b"/")]:
        probe = open_peer(relay, target=target)
        probe.send(frame(TEXT, message("probe", 1)))
        assert peer.frame() == server_frame(message("probe", 1))
        probe.sock.close()


def relay_rss_kib(relay) -> int:
    status = open(f"/proc/{relay.proc.pid}/status").read()
    return int(re.search(r"^VmRSS:\s+(\d+) kB$", status, re.M)[1])


def test_redis_gone_and_back_stops_nothing_local_and_linking_resumes(start_relay, redis_server):
    server = redis_server()
    first, second = start_linked(start_relay, server, 2)
    here, there = open_peer(first), open_peer(first)
    far = open_peer(second)

    server.stop()
    first.wait_for_line(LOST, timeout=10)
    for n in range(5):  # local relaying goes on, and nothing waits for Redis
        here.send(frame(TEXT, message("here", n)))
        assert there.frame() == server_frame(message("here", n))

    server.start()
    # Within the back-off, which has grown to a few seconds at most by now.
    for relay in (first, second):
        relay.wait_for_line(CONNECTED_AGAIN, timeout=15)
    here.send(frame(TEXT, message("here", 99)))
    assert there.frame() == server_frame(message("here", 99))
    # What was sent while Redis was gone is dropped, not sent late.
    assert far.frame() == server_frame(message("here", 99))
    lost = [line for line in first.lines() if LOST.fullmatch(line)]
    assert len(lost) == 1, lost


def test_a_stalled_redis_costs_no_more_than_the_queue_cap(start_relay, redis_server):
    server = redis_server()
    port = free_port()
    # Under AddressSanitizer, freed messages would wait in its quarantine and count as held.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    (relay,) = start_linked(start_relay, server, 1,
                            env={METRICS_BIND: f"127.0.0.1:{port}", "ASAN_OPTIONS": asan})
    wait_for_health(port, 200)
    sender, receiver = open_peer(relay), open_peer(relay)
    start_kib = relay_rss_kib(relay)
    server.signal(signal.SIGSTOP)
    try:
        size = 16000  # within one frame
        pad = "p" * (size - 30)
        # 48 MiB for Redis, three times the cap; the local peer reads all of it.
        for n in range(48 * 1024 * 1024 // size):
            text = ('{"type":"bulk","n":%d,"p":"%s"}' % (n, pad)).encode()
            sender.send(frame(TEXT, text))
            assert receiver.frame() == server_frame(text)
        samples = scrape(port)
        # The cap, not the backlog, bounds what the relay holds: 16 MiB and slack for the
        # allocator, far from the 48 MiB a queue without a cap would hold.
        assert relay_rss_kib(relay) - start_kib < 32 * 1024
        assert samples[("halvetra_backplane_messages_total", (("outcome", "dropped"),))] > 0
    finally:
        server.signal(signal.SIGCONT)


def test_the_password_from_the_url_or_a_file_and_never_in_the_output(start_relay, redis_server, tmp_path):
    secret = "s3cr:t@/pass"
    server = redis_server(password=secret)
    quoted = secret.replace(":", "%3A").replace("@", "%40").replace("/", "%2F")
    url_env = {"HALVETRA_REDIS_URL": f"redis://default:{quoted}@127.0.0.1:{server.port}",
               "HALVETRA_REDIS_CHANNEL": "pw"}
    password_file = tmp_path / "password"
    password_file.write_text(secret + "\n")
    file_env = {"HALVETRA_REDIS_URL": f"redis://127.0.0.1:{server.port}",
                "HALVETRA_REDIS_PASSWORD_FILE": str(password_file), "HALVETRA_REDIS_CHANNEL": "pw"}
    first, second = start_relay(env=url_env), start_relay(env=file_env)
    for relay in (first, second):
        relay.wait_for_line(CONNECTED, timeout=10)
    here, far = open_peer(first), open_peer(second)
    here.send(frame(TEXT, message("here", 0)))
    assert far.frame() == server_frame(message("here", 0))

    wrong = start_relay(env={"HALVETRA_REDIS_URL": f"redis://:wrong-{quoted}@127.0.0.1:{server.port}"})
    wrong.wait_for_line(REFUSED, timeout=10)
    time.sleep(1.5)  # a retry or two: still one line for the episode
    lines = wrong.lines()
    assert len([line for line in lines if REFUSED.match(line)]) == 1, lines
    # Local relaying does not mind.
    a, b = open_peer(wrong), open_peer(wrong)
    a.send(frame(TEXT, message("a", 0)))
    assert b.frame() == server_frame(message("a", 0))
    for relay in (first, second, wrong):
        for line in relay.lines():
            assert "s3cr" not in line and quoted not in line, line


@pytest.mark.parametrize(
    "env, problem",
    [
        pytest.param({"HALVETRA_REDIS_URL": "rediss://127.0.0.1"}, "HALVETRA_REDIS_URL", id="rediss"),
        pytest.param({"HALVETRA_REDIS_URL": "http://127.0.0.1"}, "HALVETRA_REDIS_URL", id="scheme"),
        pytest.param({"HALVETRA_REDIS_URL": "redis://127.0.0.1:port"}, "HALVETRA_REDIS_URL", id="port"),
        pytest.param({"HALVETRA_REDIS_URL": "redis://:hunter2@127.0.0.1:0"}, "HALVETRA_REDIS_URL", id="port-zero"),
        pytest.param({"HALVETRA_REDIS_CHANNEL": "alone"}, "HALVETRA_REDIS_CHANNEL", id="channel-without-url"),
        pytest.param({"HALVETRA_REDIS_URL": "redis://127.0.0.1", "HALVETRA_REDIS_PASSWORD_FILE": "/nonexistent/pw"},
                     "HALVETRA_REDIS_PASSWORD_FILE", id="missing-password-file"),
    ],
)
def test_bad_settings_end_the_start(run_relay, env, problem):
    result = run_relay("serve", "--bind", f"127.0.0.1:{free_port()}", env=env)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[:2] == BANNER
    assert lines[-1].startswith(f"error main : {problem}"), lines
    assert not any("Server starting" in line for line in lines)
    assert "hunter2" not in result.stdout


def test_metrics_show_the_backplane(start_relay, redis_server):
    server = redis_server()
    port = free_port()
    first = start_linked(start_relay, server, 1, env={METRICS_BIND: f"127.0.0.1:{port}"})[0]
    second = start_linked(start_relay, server, 1)[0]
    wait_for_health(port, 200)
    here, far = open_peer(first), open_peer(second)
    for n in range(3):
        here.send(frame(TEXT, message("here", n)))
    for n in range(2):
        far.send(frame(TEXT, message("far", n)))
    for n in range(2):
        assert here.frame() == server_frame(message("far", n))
    for n in range(3):
        assert far.frame() == server_frame(message("here", n))
    client = server.client()
    client.call("PUBLISH", "halvetra-test", b"junk")
    client.call("PUBLISH", "halvetra-test", b"halvetra/2 " + b"0" * 32 + b' 0:{"type":"x"}')
    # A well-formed envelope, but not a message the relay forwards.
    client.call("PUBLISH", "halvetra-test", b"halvetra/1 " + b"0" * 32 + b' 0:[{"type":"x"}]')
    client.close()

    def outcome(samples, name):
        return samples[("halvetra_backplane_messages_total", (("outcome", name),))]

    deadline = time.monotonic() + 5
    while True:
        samples = scrape(port)
        counts = {name: outcome(samples, name) for name in ("published", "received", "dropped", "rejected")}
        if counts == {"published": 3, "received": 2, "dropped": 0, "rejected": 3}:
            break
        assert time.monotonic() < deadline, counts
        time.sleep(0.05)
    assert samples[("halvetra_backplane_connected", ())] == 1
    assert_nothing_more({"here": here, "far": far}, {"here": first, "far": second})

    server.stop()
    deadline = time.monotonic() + 5
    while scrape(port)[("halvetra_backplane_connected", ())] != 0:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    wait_for_health(port, 200)  # local relaying is the relay's health


def test_the_envelope_on_the_channel(start_relay, redis_server):
    server = redis_server()
    relay = start_linked(start_relay, server, 1, env={"HALVETRA_ROOMS": "on"})[0]
    listener = server.client()
    assert listener.call("SUBSCRIBE", "halvetra-test")[0] == b"subscribe"
    peer = open_peer(relay, target=b"/?room=caf%C3%A9")
    text = message("peer", 0)
    peer.send(frame(TEXT, text))
    kind, channel, envelope = listener.reply()
    assert (kind, channel) == (b"message", b"halvetra-test")
    assert re.fullmatch(rb"halvetra/1 [0-9a-f]{32} 5:caf\xc3\xa9" + re.escape(text), envelope), envelope
    listener.close()


def test_a_message_as_large_as_a_peer_may_send_crosses_relays(start_relay, redis_server):
    server = redis_server()
    first, second = start_linked(start_relay, server, 2)
    sender, far = open_peer(first), open_peer(second)
    text = message_of_size((16 << 20) - 1, "largest")
    sender.send(fragments(text, *[FRAME_LIMIT] * (len(text) // FRAME_LIMIT)))
    assert far.frame(timeout=60) == server_frame(text)
    # Still linked, in order, and nothing was dropped for want of room.
    sender.send(frame(TEXT, message("sender", 1)))
    assert far.frame() == server_frame(message("sender", 1))
    assert not [line for line in first.lines() if "not keeping up" in line]
