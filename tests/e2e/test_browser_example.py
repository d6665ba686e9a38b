"""The browser example: two Chromium pages meet through the relay and chat over WebRTC.

Over http with ws://, and over https with wss:// and the test CA, which Chromium
trusts through its NSS database as a user who imported it would: certificate
checks stay on.
"""

import functools
import http.server
import json
import os
import pathlib
import re
import shutil
import ssl
import subprocess
import threading

import pytest

from conftest import free_port, tls_environment

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "browser"
DRIVER = ROOT / "tests" / "browser"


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
    # make test installs both; only a browser that cannot start here is a reason to skip.
    assert shutil.which("node"), "Node.js is not installed (scripts/install-deps test)"
    assert (DRIVER / "node_modules" / "playwright-core").is_dir(), (
        "playwright-core is not installed (scripts/npm-install tests/browser)"
    )
    run = subprocess.run(
        ["node", str(DRIVER / "chat_pages.mjs"), page, *([second_page] if second_page else [])],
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
