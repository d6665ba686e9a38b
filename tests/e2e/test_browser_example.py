"""The browser example: two Chromium pages meet through the relay and chat over WebRTC.

Over http with ws://, and over https with wss:// and the test CA, which Chromium
trusts through its NSS database as a user who imported it would: certificate
checks stay on. Then with peer ids and with tokens on, and the client module the
page is built on, in a page of its own, against the relay and raw peers.
"""

import asyncio
import functools
import http.server
import json
import os
import pathlib
import re
import secrets
import shutil
import ssl
import subprocess
import threading
import time

import pytest
import websockets

import wire
from browser_driver import DRIVERS, Driver, require_drivers
from conftest import free_port, tls_environment
from test_websocket import PONG, TEXT, frame, open_peer, upgrade_request

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "browser"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(params=["http", "https"])
def scheme(request) -> str:
    return request.param


@pytest.fixture
def example_server(scheme, request):
    """The example's folder on loopback, as any static file server would serve it."""
    handler = functools.partial(QuietHandler, directory=str(EXAMPLE))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if scheme == "https":
        pair = request.getfixturevalue("server_pair")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pair.certificate, pair.key)
        # The handshake runs in each request's own thread, so a slow one holds up no other.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"{scheme}://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def browser_home(scheme, tmp_path, request) -> pathlib.Path:
    """A HOME for Chromium; for https its NSS database trusts the test CA for TLS servers."""
    home = tmp_path / "home"
    home.mkdir()
    if scheme == "https":
        assert shutil.which("certutil"), "certutil is not installed (scripts/install-deps test)"
        ca = request.getfixturevalue("test_ca")
        nssdb = home / ".pki" / "nssdb"
        nssdb.mkdir(parents=True)
        for args in (["-N", "--empty-password"],
                     ["-A", "-n", "Halvetra Test CA", "-t", "C,,", "-i", str(ca.certificate)]):
            subprocess.run(["certutil", "-d", f"sql:{nssdb}", *args], check=True, capture_output=True)
    return home


@pytest.fixture
def example_relay(scheme, start_relay, request):
    """The relay; for https with TLS on the same pair as the page's server."""
    if scheme == "https":
        return start_relay(env=tls_environment(request.getfixturevalue("server_pair")))
    return start_relay()


def run_pages(page: str, home: pathlib.Path, second_page: str | None = None) -> dict:
    """Runs the two-page driver on `page` (and `second_page`); skips where Chromium cannot start."""
    require_drivers()
    run = subprocess.run(
        ["node", str(DRIVERS / "chat_pages.mjs"), page, *([second_page] if second_page else [])],
        capture_output=True,
        text=True,
        timeout=180,
        env={**os.environ, "HOME": str(home)},
    )
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout.strip().splitlines()[-1])
    if "skip" in result:
        pytest.skip(result["skip"])
    return result


def test_two_pages_open_a_data_channel_through_the_relay_and_chat(
    scheme, example_relay, example_server, browser_home
):
    websocket_scheme = {"http": "ws", "https": "wss"}[scheme]
    relay_url = f"{websocket_scheme}://127.0.0.1:{example_relay.port}/"
    result = run_pages(f"{example_server}/index.html?relay={relay_url}", browser_home)
    assert result["ok"], result
    # Chromium lets an https page open ws:// on loopback, so the run above cannot
    # tell which scheme the page picks for a relay on another host: ask it.
    assert result["defaultRelay"] == f"{websocket_scheme}://127.0.0.1:29200/"

    # The pages met through the relay, not some other way.
    for kind in ("hello", "offer", "answer", "candidate"):
        example_relay.wait_for_line(re.compile(f"TYPE {kind}"))


@pytest.mark.parametrize("scheme", ["https"])
def test_without_the_ca_chromium_refuses_the_https_page(example_server, tmp_path):
    result = run_pages(f"{example_server}/index.html?relay=wss://127.0.0.1:{free_port()}/", tmp_path)
    assert not result["ok"]
    assert "net::ERR_CERT_AUTHORITY_INVALID" in result["error"], result


@pytest.mark.parametrize("scheme", ["http"])
def test_pages_of_one_room_meet_in_it(start_relay, example_server, browser_home):
    relay = start_relay(env={"HALVETRA_ROOMS": "on"})
    relay_url = f"ws://127.0.0.1:{relay.port}/"
    result = run_pages(f"{example_server}/index.html?relay={relay_url}&room=class%201", browser_home)
    assert result["ok"], result
    # A blank as %20: the relay would read "+" as a plus.
    assert {page["relay"] for page in result["pages"]} == {relay_url + "?room=class%201"}


@pytest.mark.parametrize("scheme", ["http"])
def test_pages_on_two_relays_meet_through_redis(start_relay, redis_server, example_server, browser_home):
    server = redis_server()
    backplane = {"HALVETRA_REDIS_URL": f"redis://127.0.0.1:{server.port}"}
    relays = [start_relay(env=backplane) for _ in range(2)]
    for relay in relays:
        relay.wait_for_line(re.compile(r".* Backplane connected to Redis at .*"), timeout=10)
    pages = [f"{example_server}/index.html?relay=ws://127.0.0.1:{relay.port}/" for relay in relays]
    result = run_pages(pages[0], browser_home, pages[1])
    assert result["ok"], result
    # Each page's offer or answer crossed from one relay to the other.
    for relay in relays:
        relay.wait_for_line(re.compile("TYPE offer"))
        relay.wait_for_line(re.compile("TYPE answer"))


# --- with peer ids and tokens -------------------------------------------------------------


@pytest.mark.parametrize("scheme", ["http"])
def test_with_peer_ids_the_pages_meet_through_the_welcome_and_nobody_else_sees_their_signaling(
    start_relay, example_server, browser_home
):
    relay = start_relay(env={"HALVETRA_PEER_IDS": "on"})

    async def watched():
        # A member there before the pages: each page's welcome lists it.
        async with websockets.connect(relay.url, open_timeout=10) as watcher:
            welcome = json.loads(await asyncio.wait_for(watcher.recv(), 10))
            result = await asyncio.to_thread(run_pages, f"{example_server}/index.html?relay={relay.url}&ids=on",
                                             browser_home)
            seen = []
            # The browser has closed, so both pages have left.
            while [message["type"] for message in seen].count("peer-left") < 2:
                seen.append(json.loads(await asyncio.wait_for(watcher.recv(), 10)))
        return welcome, result, seen

    welcome, result, seen = asyncio.run(watched())
    assert result["ok"], result
    pages = {page["id"] for page in result["pages"]}
    assert len(pages) == 2 and welcome["id"] not in pages, (welcome, result)
    # The watcher learnt of both pages, and of them leaving; of their signaling it got
    # nothing but the hello that the second page's welcome made it say to every peer.
    hellos = [message for message in seen if message["type"] == "hello"]
    assert all(message["to"] == welcome["id"] and message["from"] in pages for message in hellos), seen
    notices = [message for message in seen if message["type"] != "hello"]
    assert sorted(notices, key=lambda message: (message["type"], message["id"])) == [
        {"type": kind, "id": page} for kind in ("peer-joined", "peer-left") for page in sorted(pages)
    ], seen
    for kind in ("offer", "answer", "candidate"):
        relay.wait_for_line(re.compile(f"TYPE {kind}"))


@pytest.mark.parametrize("scheme", ["http"])
def test_a_token_in_the_page_address_takes_the_pages_past_a_relay_with_tokens_on(
    start_relay, example_server, browser_home, tmp_path
):
    try:
        import jwt
    except ImportError:
        pytest.fail("python3-jwt is not installed (scripts/install-deps test)")
    secret = secrets.token_hex(32).encode()
    key = tmp_path / "token.key"
    key.write_bytes(secret)
    relay = start_relay(env={"HALVETRA_TOKEN_KEY_FILE": str(key)})
    # The relay does refuse a page without one.
    without = wire.Connection(relay.connect())
    without.send(upgrade_request())
    assert without.response().startswith(b"HTTP/1.1 401 Unauthorized\r\n")

    token = jwt.encode({"exp": int(time.time()) + 600}, secret, algorithm="HS256")
    result = run_pages(f"{example_server}/index.html?relay={relay.url}&access_token={token}", browser_home)
    assert result["ok"], result
    # The page shows the relay's address without the token.
    assert {page["relay"] for page in result["pages"]} == {relay.url}
    assert not any(token in line for line in relay.lines())


# --- the client module on its own -----------------------------------------------------------


class ClientModule(Driver):
    """halvetra-client.js in a headless Chromium page, driven one command at a time."""

    def __init__(self, origin: str):
        super().__init__("client_module.mjs", origin)

    def ask(self, command: str, **words) -> dict:
        return self.command(json.dumps({"do": command, **words}))

    def do(self, command: str, **words) -> dict:
        answer = self.ask(command, **words)
        assert answer["ok"], answer
        return answer

    def until(self, name: str, type: str, count: int = 1, since: int = 0) -> list:
        """The events of client `name` after its first `since`, once `count` of `type` are among them."""
        return self.do("until", name=name, type=type, count=count, since=since)["events"]

    def mark(self, name: str) -> int:
        return self.do("state", name=name)["events"]


@pytest.fixture
def client_module(example_server):
    module = ClientModule(example_server)
    yield module
    module.close()


def next_message(peer) -> dict:
    """The next text message the relay sends a raw peer, its pings answered on the way."""
    while True:
        data = peer.frame(timeout=10)
        if data[0] == 0x89:
            peer.send(frame(PONG, data[2:]))
        else:
            assert data[0] == 0x81, data
            return json.loads(data[2:] if data[1] < 126 else data[4:])


def kinds(events) -> list[str]:
    return [kind for kind, _ in events]


# A message the relay takes as a frame too large: it closes with 1009, and the client comes back.
TOO_LARGE = {"type": "large", "pad": "x" * 20000}


@pytest.mark.parametrize("scheme", ["http"])
def test_the_client_keeps_the_peers_from_the_notices_and_starts_over_on_a_new_connection(
    start_relay, client_module
):
    relay = start_relay(env={"HALVETRA_PEER_IDS": "on"})
    module = client_module
    module.do("start", name="a", url=relay.url, options={"ids": True, "minDelay": 100, "maxDelay": 400})
    events = module.until("a", "welcome")
    assert kinds(events) == ["open", "welcome"] and events[1][1]["peers"] == [], events
    me = events[1][1]["id"]
    assert module.do("state", name="a")["id"] == me

    mark = module.mark("a")
    b = open_peer(relay)
    b_id = next_message(b)["id"]
    assert module.until("a", "peer-joined", since=mark) == [["peer-joined", {"id": b_id}]]

    # To one peer, with "to"; the relay's "from" names the sender.
    assert module.do("sendTo", name="a", id=b_id, message={"type": "note", "n": 1})["sent"] is True
    assert next_message(b) == {"from": me, "type": "note", "n": 1, "to": b_id}
    mark = module.mark("a")
    b.send(frame(TEXT, b'{"type":"note","n":2}'))
    assert module.until("a", "message", since=mark) == [["message", {"from": b_id, "type": "note", "n": 2}]]

    # What the relay would drop, the client refuses.
    for call, words in [
        ("send", {"message": {"type": "note", "from": "someone"}}),
        ("send", {"message": {"type": "peer-left", "id": b_id}}),
        ("send", {"message": {"sdp": "no type"}}),
    ]:
        assert not module.ask(call, name="a", **words)["ok"], (call, words)
    assert module.do("sendTo", name="a", id="nobody-of-these", message={"type": "note"})["sent"] is False

    mark = module.mark("a")
    c = open_peer(relay)
    c_welcome = next_message(c)
    assert {peer["id"] for peer in c_welcome["peers"]} == {me, b_id}
    b.sock.close()
    assert module.until("a", "peer-left", since=mark) == [["peer-joined", {"id": c_welcome["id"]}],
                                                          ["peer-left", {"id": b_id}]]
    assert module.do("state", name="a")["peers"] == [{"id": c_welcome["id"]}]

    # A new connection, a new id: the old one's peers are forgotten and come back from the welcome.
    mark = module.mark("a")
    assert module.do("send", name="a", message=TOO_LARGE)["sent"] is True
    events = module.until("a", "welcome", since=mark)
    assert kinds(events) == ["peer-left", "close", "open", "welcome"], events
    assert events[0][1] == {"id": c_welcome["id"]} and events[1][1]["code"] == 1009
    again = events[3][1]
    assert again["id"] != me and again["peers"] == [{"id": c_welcome["id"]}]
    assert [next_message(c) for _ in range(3)] == [
        {"type": "peer-left", "id": b_id},
        {"type": "peer-left", "id": me},
        {"type": "peer-joined", "id": again["id"]},
    ]
    c.sock.close()


@pytest.mark.parametrize("scheme", ["http"])
def test_without_peer_ids_the_client_relays_everything_and_comes_back_after_capped_waits(
    start_relay, client_module
):
    port = free_port()  # nothing listens on it yet
    module = client_module
    module.do("start", name="a", url=f"ws://127.0.0.1:{port}/", options={"minDelay": 100, "maxDelay": 800})
    events = module.until("a", "close", count=7)
    waits = [detail["retryIn"] for _, detail in events]
    # Each wait drawn from the upper half of one that doubles from 100 ms to the cap.
    assert all(cap / 2 <= wait <= cap for wait, cap in zip(waits, [100, 200, 400, 800, 800, 800, 800])), waits

    mark = module.mark("a")
    relay = start_relay(listen=("--bind", f"127.0.0.1:{port}"))
    module.until("a", "open", since=mark)
    relay.wait_for_line(re.compile("websocket connected"))
    b = open_peer(relay)
    # Without peer ids, what looks like a notice is a peer's message like any other.
    mark = module.mark("a")
    b.send(frame(TEXT, b'{"type":"welcome","id":"b","peers":[]}'))
    assert module.until("a", "message", since=mark) == [["message", {"type": "welcome", "id": "b", "peers": []}]]
    assert module.do("state", name="a") == {"ok": True, "id": None, "peers": [], "connected": True, "events": mark + 1}
    assert module.do("send", name="a", message={"type": "note", "from": "a"})["sent"] is True
    assert next_message(b) == {"type": "note", "from": "a"}
    assert not module.ask("sendTo", name="a", id="b", message={"type": "note"})["ok"]

    # Once it was in, the waits start over.
    mark = module.mark("a")
    module.do("send", name="a", message=TOO_LARGE)
    [(_, closed)] = module.until("a", "close", since=mark)
    assert closed["code"] == 1009 and 50 <= closed["retryIn"] <= 100, closed
    module.until("a", "open", since=mark)
    # close() ends it for good.
    mark = module.mark("a")
    module.do("close", name="a")
    [(_, closed)] = module.until("a", "close", since=mark)
    assert closed["retryIn"] is None
    b.sock.close()
