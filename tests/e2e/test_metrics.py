"""The opt-in metrics listener: /metrics counts what peers did, /healthz follows the relay's life."""

import asyncio
import http.client
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from browser_driver import Driver
from conftest import BANNER, STAMP, free_port, host_and_port, needs_ipv6, tls_environment
from test_hostile import open_slow_reader, send_until_dropped
from test_websocket import (
    BAD_REQUEST,
    CLOSE_TOO_BIG,
    FORBIDDEN,
    SAMPLE_ACCEPT,
    SAMPLE_KEY,
    UPGRADE_REQUIRED,
    Peer,
    frame,
    handshake,
    open_peer,
    server_frame,
    switching,
    upgrade_request,
    with_origin,
)

ROOT = pathlib.Path(__file__).resolve().parents[2]
VARIABLE = "HALVETRA_METRICS_BIND"
TEXT, BINARY = 0x1, 0x2
METRICS_NOTICE = re.compile(rf"{STAMP} notice net\.halvetra\.application : Metrics and health on (?P<address>\S+)")
VERSION = re.search(r"project\(halvetra VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())[1]


def get(port: int, path: str, timeout: float = 5.0, headers=None, host="127.0.0.1") -> tuple[int, str, str]:
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.getheader("content-type"), response.read().decode()
    finally:
        connection.close()


def wait_for_health(port: int, status: int, timeout: float = 5.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if (got := get(port, "/healthz", host=host)[0]) == status:
                return
        except OSError as error:
            got = error
        if time.monotonic() >= deadline:
            pytest.fail(f"/healthz answered {got}, not {status}")
        time.sleep(0.02)


def soft_fd_limit(pid: int) -> int:
    limits = pathlib.Path(f"/proc/{pid}/limits").read_text()
    return int(re.search(r"^Max open files\s+(\d+)", limits, re.M)[1])


def not_after(certificate: pathlib.Path) -> float:
    """When the first certificate in the file expires, in seconds since the epoch, as openssl reads it."""
    text = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", str(certificate)],
                          capture_output=True, text=True, check=True).stdout
    return ssl.cert_time_to_seconds(text.strip().removeprefix("notAfter="))


def scrape(port: int) -> dict:
    """Every sample as {(name, ((label, value), ...)): value}, read by the reference parser."""
    status, content_type, text = get(port, "/metrics")
    assert status == 200
    assert content_type == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


@pytest.fixture
def metered(start_relay):
    """A relay with the metrics listener on a port of its own, healthy."""

    def start(env=None):
        port = free_port()
        relay = start_relay(env={VARIABLE: f"127.0.0.1:{port}", **(env or {})})
        relay.metrics_port = port
        wait_for_health(port, 200)
        return relay

    return start


def test_scrape_counts_what_the_peers_did(metered):
    relay = metered(env={"HALVETRA_ALLOWED_ORIGINS": "http://a.example"})
    port = relay.metrics_port
    assert relay.wait_for_line(METRICS_NOTICE)["address"] == f"http://127.0.0.1:{port}"
    before = scrape(port)
    assert before[("halvetra_peers", ())] == 0

    # Refused handshakes, each answered on a connection of its own.
    for request, answer in [
        (handshake(keys=()), BAD_REQUEST),
        (handshake(versions=(b"12",)), UPGRADE_REQUIRED),
        (with_origin(upgrade_request(), b"http://c.example"), FORBIDDEN),
        (handshake(keys=()), BAD_REQUEST),
    ]:
        peer = Peer(relay.connect())
        peer.send(request)
        assert re.fullmatch(answer, peer.response())
        peer.sock.close()

    sender, first, second = open_peer(relay), open_peer(relay), open_peer(relay)
    # Dropped, each for its own reason.
    for text in [b"not json", b"{'type': 'offer'}", b'[{"type":"offer"}]', b'"offer"', b'{"kind":"offer"}']:
        sender.send(frame(TEXT, text))
    sender.send(frame(BINARY, b"\x00\x01"))
    relayed = [b'{"type":"offer","n":%d}' % n + b" " * n for n in range(5)]
    for text in relayed:
        sender.send(frame(TEXT, text))
    # Each message is handled before the next on the sender's loop: once the last is in,
    # every one before it has been counted.
    for listener in (first, second):
        for text in relayed:
            assert listener.frame() == server_frame(text)

    big = Peer(relay.connect())
    big.send(upgrade_request())
    assert re.fullmatch(switching(SAMPLE_ACCEPT), big.head())
    big.send(frame(TEXT, b"x" * 16385))  # one byte past the frame limit
    assert big.frame() == b"\x89\x00"  # the first ping
    assert big.frame() == CLOSE_TOO_BIG
    big.sock.close()
    relay.wait_for_connections(3)

    samples = scrape(port)
    expected = {
        ("halvetra_peers", ()): 3,
        ("halvetra_handshakes_total", (("result", "switched"),)): 4,
        ("halvetra_handshakes_total", (("result", "400"),)): 2,
        ("halvetra_handshakes_total", (("result", "403"),)): 1,
        ("halvetra_handshakes_total", (("result", "426"),)): 1,
        ("halvetra_messages_received_total", (("outcome", "relayed"),)): 5,
        ("halvetra_messages_received_total", (("outcome", "not_object"),)): 4,
        ("halvetra_messages_received_total", (("outcome", "no_type"),)): 1,
        ("halvetra_messages_received_total", (("outcome", "binary"),)): 1,
        ("halvetra_messages_received_total", (("outcome", "too_big"),)): 1,
        ("halvetra_deliveries_total", ()): 10,
        ("halvetra_delivered_bytes_total", ()): 2 * sum(map(len, relayed)),
        ("halvetra_slow_readers_dropped_total", ()): 0,
        ("halvetra_keepalive_closes_total", ()): 0,
        ("halvetra_dnssd_renames_total", ()): 0,
    }
    assert {key: samples.get(key) for key in expected} == expected
    assert samples[("halvetra_dnssd_registered", ())] in (0, 1)

    # The process's own figures, from /proc.
    assert samples[("process_resident_memory_bytes", ())] > 1 << 20
    # The three peers and two listening sockets at least.
    assert samples[("process_open_fds", ())] >= 5
    # From the process's CPU clock, not whole 10 ms ticks: above zero after any work at all.
    assert samples[("process_cpu_seconds_total", ())] > 0
    assert abs(samples[("process_start_time_seconds", ())] - time.time()) < 60
    assert samples[("process_max_fds", ())] == soft_fd_limit(relay.proc.pid)
    assert samples[("halvetra_build_info", (("version", VERSION),))] == 1
    assert samples[("halvetra_listen_info", (("address", f"http://127.0.0.1:{relay.port}"),))] == 1
    # Without TLS there is no certificate to tell of.
    assert not [key for key in samples if key[0].startswith("halvetra_tls_")]

    # Nothing is logged per request.
    lines = relay.lines()
    assert not any("/metrics" in line or "/healthz" in line for line in lines), lines
    # The relay's route is not served here: an upgrade at / gets the status page.
    upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": SAMPLE_KEY.decode()}
    assert get(port, "/", headers=upgrade)[:2] == (200, "text/html; charset=utf-8")
    assert get(port, "/index.html")[0] == 404
    for peer in (sender, first, second):
        peer.sock.close()


def test_healthz_says_unavailable_from_the_start_of_a_stop(metered):
    relay = metered()
    port = relay.metrics_port
    # An open WebSocket holds the stop up for a while: long enough to ask.
    peer = open_peer(relay)
    relay.proc.send_signal(signal.SIGINT)
    wait_for_health(port, 503)
    assert relay.proc.poll() is None
    peer.sock.close()
    assert relay.wait(15) == 0


def test_slow_reader_dropped_is_counted(metered):
    relay = metered()
    size = 256 * 1024
    messages = ['{"type":"bulk","pad":"' + "p" * (size - 26) + '"}' for _ in range(200)]
    slow_peer = open_slow_reader(relay)
    try:
        _, _, dropped_after = asyncio.run(asyncio.wait_for(send_until_dropped(relay, messages, slow_peer), 120))
        assert dropped_after is not None
    finally:
        slow_peer.sock.close()
    relay.wait_for_connections(0)
    samples = scrape(relay.metrics_port)
    assert samples[("halvetra_slow_readers_dropped_total", ())] == 1
    assert samples[("halvetra_peers", ())] == 0


class StatusPage(Driver):
    """The status page in headless Chromium, driven one command at a time."""

    def __init__(self, url: str):
        super().__init__("status_page.mjs", url)

    def ask(self, *words: str) -> dict:
        answer = self.command(" ".join(words))
        assert answer["ok"], answer
        return answer


def test_status_page_follows_the_relay(metered):
    relay = metered()
    status, content_type, html = get(relay.metrics_port, "/")
    assert (status, content_type) == (200, "text/html; charset=utf-8")
    assert html == (ROOT / "src" / "app" / "StatusPage.html").read_text()
    page = StatusPage(f"http://127.0.0.1:{relay.metrics_port}/")
    try:
        page.ask("until", "peers", "^0$")
        page.ask("until", "version", f"^{re.escape(VERSION)}$")
        page.ask("until", "address", rf"^http://127\.0\.0\.1:{relay.port}$")
        # TLS, rooms and the backplane are off.
        assert page.ask("sections")["sections"] == ["Peers", "Deliveries per second", "Trouble", "Relay"]
        peers = [open_peer(relay) for _ in range(3)]
        page.ask("until", "peers", "^3$")

        relayed = [b'{"type":"offer","n":%d}' % n for n in range(5)]
        for text in relayed:
            peers[0].send(frame(TEXT, text))
        peers[0].send(frame(BINARY, b"\x00"))
        for listener in peers[1:]:
            for text in relayed:
                assert listener.frame() == server_frame(text)
        # Ten deliveries within one poll show as a rate above zero.
        page.ask("until", "rate-peak", "^[1-9]")
        for peer in peers[1:]:
            peer.sock.close()
        text = page.ask("until", "peers", "^1$")["text"]
        assert re.search(r"Binary messages\s+1\n", text), text
        assert re.search(r"Messages relayed\s+5\n", text), text
        assert re.search(r"Handshakes switched\s+3\n", text), text
        assert re.search(r"Delivered\s+220 B\n", text), text
        assert re.search(rf"File descriptor limit\s+{soft_fd_limit(relay.proc.pid):,}\n", text), text
        assert "healthy" in text

        # The peers' chart ends at one third of its peak of three, in a 300 by 64 box.
        points = page.ask("chart", "peers")["points"]
        assert len(points) >= 3, points
        assert all(0 <= x <= 300 and 0 <= y <= 64 for x, y in points), points
        assert min(y for _, y in points) == 2 and points[-1][1] == 42, points

        artifacts = pathlib.Path(os.environ["HALVETRA_BINARY"]).parent / "test-artifacts"
        artifacts.mkdir(exist_ok=True)
        page.ask("screenshot", str(artifacts / "status-page.png"))
        assert (artifacts / "status-page.png").stat().st_size > 10_000

        # A stop shows on the page while the relay still answers.
        relay.proc.send_signal(signal.SIGINT)
        page.ask("until", "state", "unhealthy")
        peers[0].sock.close()
    finally:
        page.close()
    assert relay.wait(15) == 0


def open_tls_peer(relay, test_ca, target: bytes) -> Peer:
    context = ssl.create_default_context(cafile=str(test_ca.certificate))
    return open_peer(relay, target=target, sock=context.wrap_socket(relay.connect(), server_hostname="localhost"))


def test_status_page_shows_tls_rooms_and_the_backplane(metered, redis_server, server_pair, test_ca):
    server = redis_server()
    relay = metered(env={**tls_environment(server_pair), "HALVETRA_ROOMS": "on",
                         "HALVETRA_REDIS_URL": f"redis://127.0.0.1:{server.port}",
                         "HALVETRA_REDIS_CHANNEL": "halvetra-test"})
    relay.wait_for_line(re.compile(rf"{STAMP} notice net\.halvetra\.application : Backplane connected to .+"), 10)
    page = StatusPage(f"http://127.0.0.1:{relay.metrics_port}/")
    try:
        text = page.ask("until", "backplane-state", "^connected$")["text"]
        assert page.ask("sections")["sections"] == [
            "Peers", "Deliveries per second", "Trouble", "Relay", "TLS", "Rooms", "Backplane"]
        page.ask("until", "address", rf"^https://127\.0\.0\.1:{relay.port}$")
        expires = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(not_after(server_pair.certificate)))
        assert re.search(rf"Valid until\s+{expires}\n", text), text
        # The test CA signs for 30 days.
        assert re.search(r"Expires in\s+(29|30) d \d+ h\n", text), text

        a1, a2, b1 = (open_tls_peer(relay, test_ca, target) for target in (b"/?room=a", b"/?room=a", b"/?room=b"))
        note = b'{"type":"note"}'
        a1.send(frame(TEXT, note))
        assert a2.frame() == server_frame(note)  # a2 is in its room
        client = server.client()
        client.call("PUBLISH", "halvetra-test", b"halvetra/1 " + b"0" * 32 + b" 1:b" + note)
        client.close()
        assert b1.frame() == server_frame(note)
        page.ask("until", "rooms-count", "^2$")
        # One room of one peer, one of two; the chart runs to ten peers, each bar as high as its share.
        assert page.ask("bars", "rooms")["bars"] == [
            ["1", 1, 80], ["2", 1, 80], ["3", 0, 0], ["4–5", 0, 0], ["6–10", 0, 0]]
        page.ask("until", "backplane-table", r"Published\s*1\s*Received\s*1\s*Dropped\s*0")

        artifacts = pathlib.Path(os.environ["HALVETRA_BINARY"]).parent / "test-artifacts"
        artifacts.mkdir(exist_ok=True)
        page.ask("screenshot", str(artifacts / "status-page-everything-on.png"))

        # Redis goes: the state says so, and what is relayed meanwhile is dropped for the other relays.
        server.stop()
        page.ask("until", "backplane-state", "^disconnected$")
        a1.send(frame(TEXT, note))
        assert a2.frame() == server_frame(note)
        page.ask("until", "backplane-table", r"Published\s*1\s*Received\s*1\s*Dropped\s*1")
    finally:
        page.close()


@pytest.mark.parametrize(
    "value",
    [
        pytest.param("127.0.0.1:0", id="port-0"),
        pytest.param("[::1]:0", id="ipv6-port-0", marks=needs_ipv6),
        pytest.param("[::1]:{port}", id="ipv6", marks=needs_ipv6),
    ],
)
def test_notice_names_where_it_listens(start_relay, value):
    value = value.format(port=free_port())
    relay = start_relay(env={VARIABLE: value})
    address = relay.wait_for_line(METRICS_NOTICE)["address"]
    host, port = host_and_port(address)
    shown, asked = value.rsplit(":", 1)
    assert address == f"http://{shown}:{port}"
    # Port 0 is named as the port it got, so a script can read it from here.
    assert port != 0 if asked == "0" else port == int(asked)
    wait_for_health(port, 200, host=host)


@pytest.mark.parametrize(
    "value, problem",
    [
        pytest.param("9464", r"HALVETRA_METRICS_BIND: no port, not \"9464\"", id="no-port"),
        pytest.param("127.0.0.1:http", r"HALVETRA_METRICS_BIND: the port must be a number", id="port-name"),
        pytest.param("127.0.0.1:70000", r"HALVETRA_METRICS_BIND: the port must be a number", id="port-range"),
        pytest.param("", r"HALVETRA_METRICS_BIND: no port", id="empty"),
        pytest.param("no-such-host.invalid:9464", r"HALVETRA_METRICS_BIND http://no-such-host\.invalid:9464: getaddrinfo", id="unknown-host"),
        pytest.param("in use", r"HALVETRA_METRICS_BIND http://127\.0\.0\.1:(\d+): bind 127\.0\.0\.1:\1: Address already in use", id="port-in-use"),
    ],
)
def test_start_errors_end_the_start(run_relay, value, problem):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        if value == "in use":
            value = f"127.0.0.1:{taken.getsockname()[1]}"
        result = run_relay("serve", "--bind", f"127.0.0.1:{free_port()}", env={VARIABLE: value})
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[:2] == BANNER
    assert re.fullmatch(rf"{STAMP} error net\.halvetra\.application : HALVETRA_METRICS_BIND.+", lines[-2]), lines
    assert re.match(rf"error main : {problem}", lines[-1]), lines
    assert not any("Server starting" in line for line in lines)


def test_other_commands_ignore_the_variable(run_relay):
    unset = run_relay("--help", env={VARIABLE: None})
    bad = run_relay("--help", env={VARIABLE: "nonsense"})
    assert bad.returncode == 0
    assert bad.stdout == unset.stdout
    assert VARIABLE not in bad.stdout
