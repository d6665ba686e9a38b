"""The browser example: two Chromium pages meet through the relay and chat over WebRTC."""

import functools
import http.server
import json
import pathlib
import re
import shutil
import subprocess
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "browser"
DRIVER = ROOT / "tests" / "browser"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def example_server():
    """The example's folder over HTTP on loopback, as any static file server would serve it."""
    handler = functools.partial(QuietHandler, directory=str(EXAMPLE))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_two_pages_open_a_data_channel_through_the_relay_and_chat(relay, example_server):
    # make test installs both; only a browser that cannot start here is a reason to skip.
    assert shutil.which("node"), "Node.js is not installed (scripts/install-deps)"
    assert (DRIVER / "node_modules" / "playwright-core").is_dir(), (
        "playwright-core is not installed (scripts/npm-install tests/browser)"
    )

    page = f"{example_server}/index.html?relay={relay.url}"
    run = subprocess.run(
        ["node", str(DRIVER / "chat_pages.mjs"), page],
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout.strip().splitlines()[-1])
    if "skip" in result:
        pytest.skip(result["skip"])
    assert result["ok"], result

    # The pages met through the relay, not some other way.
    for kind in ("hello", "offer", "answer", "candidate"):
        relay.wait_for_line(re.compile(f"TYPE {kind}"))
