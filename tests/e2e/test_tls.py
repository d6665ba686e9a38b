"""TLS on the relay's listener: wss://, start errors, the request limit, wrong protocols, reload."""

import asyncio
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest
import websockets

import wire
from conftest import BANNER, NOTICE, STAMP, free_port, tls_environment
from test_metrics import VARIABLE as METRICS_BIND, not_after, scrape, wait_for_health

CONNECTED = "websocket connected"
HEAD_TIMEOUT_SECONDS = 30.0
EMPTY_PING = b"\x89\x00"
PONG = b"\x8a\x80\x00\x00\x00\x00"
SAMPLE_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
UPGRADE = (
    b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    b"Sec-WebSocket-Key: " + SAMPLE_KEY + b"\r\nSec-WebSocket-Version: 13\r\n\r\n"
)


def client_context(test_ca) -> ssl.SSLContext:
    return ssl.create_default_context(cafile=str(test_ca.certificate))


def tls_socket(relay, test_ca, host="localhost") -> ssl.SSLSocket:
    return client_context(test_ca).wrap_socket(relay.connect(), server_hostname=host)


def serial_of(sock: ssl.SSLSocket) -> int:
    text = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=ssl.DER_cert_to_PEM_cert(
        sock.getpeercert(binary_form=True)).encode(), capture_output=True, check=True).stdout
    return int(text.decode().strip().split("=")[1], 16)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


@pytest.fixture
def tls_relay(start_relay, server_pair):
    return start_relay(env=tls_environment(server_pair))


def test_start_notices_name_the_certificate_and_https(tls_relay):
    lines = tls_relay.lines()
    assert re.fullmatch(rf"{STAMP} notice net\.halvetra\.application : TLS certificate: "
                        r"CN=localhost, valid until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", lines[2])
    assert lines[3].endswith(f"Server starting on https://127.0.0.1:{tls_relay.port}")


def test_wss_relays_between_three_peers_and_limits_frames(tls_relay, test_ca):
    url = f"wss://localhost:{tls_relay.port}/"

    async def scenario():
        context = client_context(test_ca)
        peers = [await websockets.connect(url, ssl=context, close_timeout=1) for _ in range(3)]
        for sender, peer in enumerate(peers):
            await peer.send(f'{{"type":"hello","from":{sender}}}')
            for receiver, other in enumerate(peers):
                if receiver != sender:
                    assert await other.recv() == f'{{"type":"hello","from":{sender}}}'
        # Larger than one TLS record, in both directions.
        big = '{"type":"big","pad":"' + "x" * 16000 + '"}'
        await peers[0].send(big)
        assert await peers[1].recv() == big and await peers[2].recv() == big
        await peers[2].send("y" * 16385)
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await peers[2].recv()
        assert closed.value.rcvd.code == 1009
        for peer in peers[:2]:
            await peer.close()

    run(scenario())
    lines = tls_relay.wait_for_count("SEND TO SOCKET", 8)
    assert lines.count(CONNECTED) == 3 and lines.count("TYPE hello") == 3


def test_wss_handshake_gets_the_switch_and_a_first_ping(tls_relay, test_ca):
    peer = wire.Connection(tls_socket(tls_relay, test_ca))
    peer.send(UPGRADE)
    assert peer.head().startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    assert peer.read(2) == EMPTY_PING


def test_unix_socket_speaks_tls_too(start_relay, server_pair, test_ca, tmp_path):
    path = tmp_path / "relay.sock"
    relay = start_relay(env=tls_environment(server_pair), unix_socket=path)
    assert relay.lines()[3].endswith(f"Server starting on https+unix: {path}")
    peer = wire.Connection(tls_socket(relay, test_ca))
    peer.send(UPGRADE)
    assert peer.head().startswith(b"HTTP/1.1 101 ")


@pytest.mark.slow
def test_sigterm_stops_as_over_plain_sockets(tls_relay, test_ca):
    """Open peers keep relaying through the 10 s stop; then their connections just end."""
    sender = wire.Connection(tls_socket(tls_relay, test_ca))
    receiver = wire.Connection(tls_socket(tls_relay, test_ca))
    for peer in (sender, receiver):
        peer.send(UPGRADE)
        peer.head()
        assert peer.read(2) == EMPTY_PING
        peer.send(PONG)  # or the keep-alive would close them before the stop gives up
    tls_relay.wait_for_count(CONNECTED, 2)
    tls_relay.proc.send_signal(signal.SIGTERM)
    tls_relay.wait_until(lambda lines: "" in lines, what="the empty line")
    text = b'{"type":"late"}'
    sender.send(bytes([0x81, 0x80 | len(text), 0, 0, 0, 0]) + text)
    assert receiver.read(2 + len(text)) == bytes([0x81, len(text)]) + text
    tls_relay.wait_until(lambda lines: any("Could not stop HTTP server: " in line for line in lines),
                         timeout=15, what="the stop's time-out")
    # No close frame: the connection just ends (a keep-alive ping may come first).
    assert receiver.until_eof().replace(EMPTY_PING, b"") == b""
    assert tls_relay.wait(5) == 0


@pytest.mark.parametrize(
    "which, problem",
    [
        ("certificate only", r"HALVETRA_TLS_CERTIFICATE is set but HALVETRA_TLS_PRIVATE_KEY is not"),
        ("key only", r"HALVETRA_TLS_PRIVATE_KEY is set but HALVETRA_TLS_CERTIFICATE is not"),
        ("missing certificate", r"HALVETRA_TLS_CERTIFICATE: {missing} cannot be read: No such file"),
        ("missing key", r"HALVETRA_TLS_PRIVATE_KEY: {missing} cannot be read: No such file"),
        ("folder as key", r"HALVETRA_TLS_PRIVATE_KEY: {folder} is not a PEM file"),
        ("garbage certificate", r"HALVETRA_TLS_CERTIFICATE: {garbage} holds no PEM certificate: .+"),
        ("key as certificate", r"HALVETRA_TLS_CERTIFICATE: {key} holds no PEM certificate: no start line"),
        ("garbage key", r"HALVETRA_TLS_PRIVATE_KEY: {garbage} holds no usable PEM private key: .+"),
        ("other key", r"HALVETRA_TLS_PRIVATE_KEY: {other_key} does not match the certificate in "
                      r"{certificate}: .+"),
    ],
)
def test_start_errors_end_the_start(run_relay, server_pair, test_ca, tmp_path, which, problem):
    other = test_ca.server_pair("other", serial=2002)
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"
                       "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n")
    paths = {"missing": tmp_path / "missing.pem", "folder": tmp_path, "garbage": garbage,
             "key": server_pair.key, "other_key": other.key, "certificate": server_pair.certificate}
    certificate, key = str(server_pair.certificate), str(server_pair.key)
    env = {
        "certificate only": {"HALVETRA_TLS_CERTIFICATE": certificate, "HALVETRA_TLS_PRIVATE_KEY": None},
        "key only": {"HALVETRA_TLS_CERTIFICATE": None, "HALVETRA_TLS_PRIVATE_KEY": key},
        "missing certificate": {"HALVETRA_TLS_CERTIFICATE": str(paths["missing"]), "HALVETRA_TLS_PRIVATE_KEY": key},
        "missing key": {"HALVETRA_TLS_CERTIFICATE": certificate, "HALVETRA_TLS_PRIVATE_KEY": str(paths["missing"])},
        "folder as key": {"HALVETRA_TLS_CERTIFICATE": certificate, "HALVETRA_TLS_PRIVATE_KEY": str(tmp_path)},
        "garbage certificate": {"HALVETRA_TLS_CERTIFICATE": str(garbage), "HALVETRA_TLS_PRIVATE_KEY": key},
        "key as certificate": {"HALVETRA_TLS_CERTIFICATE": key, "HALVETRA_TLS_PRIVATE_KEY": key},
        "garbage key": {"HALVETRA_TLS_CERTIFICATE": certificate, "HALVETRA_TLS_PRIVATE_KEY": str(garbage)},
        "other key": {"HALVETRA_TLS_CERTIFICATE": certificate, "HALVETRA_TLS_PRIVATE_KEY": str(other.key)},
    }[which]
    result = run_relay("serve", "--bind", f"127.0.0.1:{free_port()}", env=env)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    expected = problem.format(**{name: re.escape(str(path)) for name, path in paths.items()})
    assert lines[:2] == BANNER
    # The log line may shorten a long text; the error line gives it whole.
    assert re.fullmatch(rf"{STAMP} error net\.halvetra\.application : HALVETRA_TLS_.+", lines[2]), lines
    assert re.match(rf"error main : {expected}", lines[-1]), lines
    assert not any("Server starting" in line for line in lines)
    for path in (server_pair.key, other.key):
        secret = "".join(path.read_text().splitlines()[1:-1])
        assert secret[:24] not in result.stdout + result.stderr


def test_other_commands_ignore_the_variables(run_relay, tmp_path):
    result = run_relay("--help", env={"HALVETRA_TLS_CERTIFICATE": str(tmp_path / "missing.pem")})
    assert result.returncode == 0
    assert "HALVETRA_TLS" not in result.stdout


@pytest.mark.slow
def test_a_handshake_that_stalls_is_closed_by_the_request_limit(tls_relay):
    stalled = wire.Connection(tls_relay.connect())
    started = time.monotonic()
    stalled.send(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # the start of a ClientHello
    assert stalled.until_eof(timeout=HEAD_TIMEOUT_SECONDS + 5) == b""
    assert time.monotonic() - started > HEAD_TIMEOUT_SECONDS - 2


def test_wrong_protocols_are_closed_and_leave_no_trace(tls_relay, start_relay, test_ca):
    plain_relay = start_relay()
    before = tls_relay.lines()
    # Plain HTTP to the TLS port: no HTTP answer, just the end.
    plain = wire.Connection(tls_relay.connect())
    plain.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert b"HTTP/" not in plain.until_eof()
    # TLS to the plain port: the handshake fails on our side.
    with pytest.raises((ssl.SSLError, ConnectionError)):
        tls_socket(plain_relay, test_ca).do_handshake()
    # Both still serve.
    peer = wire.Connection(tls_socket(tls_relay, test_ca))
    peer.send(UPGRADE)
    assert peer.head().startswith(b"HTTP/1.1 101 ")
    tls_relay.wait_for_count(CONNECTED, 1)
    assert tls_relay.lines()[len(before):] == [line for line in tls_relay.lines()[len(before):]
                                              if "GET /" in line or line == CONNECTED]
    plain_relay.wait_until_accepting()


def test_sighup_reloads_and_a_broken_pair_keeps_the_old_one(start_relay, test_ca, tmp_path):
    first = test_ca.server_pair("first", serial=3001)
    second = test_ca.server_pair("second", serial=3002, days=60)
    certificate, key = tmp_path / "live.pem", tmp_path / "live.key"
    certificate.write_bytes(first.certificate.read_bytes())
    key.write_bytes(first.key.read_bytes())
    metrics_port = free_port()
    relay = start_relay(env={"HALVETRA_TLS_CERTIFICATE": str(certificate),
                             "HALVETRA_TLS_PRIVATE_KEY": str(key),
                             METRICS_BIND: f"127.0.0.1:{metrics_port}"})
    wait_for_health(metrics_port, 200)

    def expiry() -> float:
        return scrape(metrics_port)[("halvetra_tls_certificate_expiry_timestamp_seconds", ())]

    assert expiry() == not_after(first.certificate)
    old = wire.Connection(tls_socket(relay, test_ca))
    assert serial_of(old.sock) == 3001
    old.send(UPGRADE)
    old.head()

    certificate.write_bytes(second.certificate.read_bytes())
    key.write_bytes(second.key.read_bytes())
    relay.proc.send_signal(signal.SIGHUP)
    relay.wait_for_line(re.compile(rf"{STAMP} notice net\.halvetra\.application : "
                                   r"Reloaded TLS certificate: CN=second, valid until .+ UTC"))
    new = wire.Connection(tls_socket(relay, test_ca))
    assert serial_of(new.sock) == 3002
    assert expiry() == not_after(second.certificate)
    new.send(UPGRADE)
    new.head()
    relay.wait_for_count(CONNECTED, 2)
    text = b'{"type":"after-reload"}'
    old.send(bytes([0x81, 0x80 | len(text), 0, 0, 0, 0]) + text)
    new.read(2)  # its first ping
    assert new.read(2 + len(text)) == bytes([0x81, len(text)]) + text

    key.write_bytes(first.key.read_bytes())  # no longer matches the certificate
    relay.proc.send_signal(signal.SIGHUP)
    relay.wait_for_line(re.compile(
        rf"{STAMP} error net\.halvetra\.application : Could not reload the TLS certificate, "
        rf"still serving CN=second, valid until .+ UTC: HALVETRA_TLS_PRIVATE_KEY: {re.escape(str(key))} "
        r"does not match the certificate in .+"))
    assert serial_of(tls_socket(relay, test_ca)) == 3002
    assert expiry() == not_after(second.certificate)
    assert relay.proc.poll() is None


def test_sigterm_stops_the_relay_while_a_reload_is_stuck(start_relay, server_pair, tmp_path):
    certificate, key = tmp_path / "live.pem", tmp_path / "live.key"
    certificate.write_bytes(server_pair.certificate.read_bytes())
    key.write_bytes(server_pair.key.read_bytes())
    relay = start_relay(env={"HALVETRA_TLS_CERTIFICATE": str(certificate),
                             "HALVETRA_TLS_PRIVATE_KEY": str(key)})
    # A key that never comes: a FIFO that nobody writes.
    key.unlink()
    os.mkfifo(key)
    relay.proc.send_signal(signal.SIGHUP)

    def opening_the_fifo() -> bool:
        # The kernel names where a thread waits: for a FIFO's writer, inside open.
        tasks = pathlib.Path(f"/proc/{relay.proc.pid}/task")
        return any((task / "wchan").read_text() == "wait_for_partner" for task in tasks.iterdir())

    # A relay that refuses a FIFO at once says so instead of waiting.
    deadline = time.monotonic() + 10
    while not opening_the_fifo() and not any("Could not reload" in line for line in relay.lines()):
        assert time.monotonic() < deadline, "the reload neither waited on the key nor failed"
        time.sleep(0.01)
    relay.proc.send_signal(signal.SIGTERM)
    assert relay.wait(timeout=12) == 0


def test_without_tls_sighup_keeps_its_default_effect(relay_binary, tmp_path):
    number = free_port()
    proc = subprocess.Popen([str(relay_binary), "serve", "--bind", f"127.0.0.1:{number}"], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for line in proc.stdout:
            if NOTICE.fullmatch(line.decode().rstrip("\n")):
                break
        # The notice comes before the bind; once it accepts, SIGINT and SIGTERM are handled too.
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", number), timeout=5).close()
                break
            except ConnectionRefusedError:
                assert time.monotonic() < deadline, "relay never accepted"
                time.sleep(0.02)
        proc.send_signal(signal.SIGHUP)
        assert proc.wait(5) == -signal.SIGHUP
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_reader_that_falls_behind_gets_every_byte_in_order(tls_relay, test_ca):
    """Writes that the socket cannot take at once are retried record by record, gathered alike."""
    url = f"wss://localhost:{tls_relay.port}/"
    # About 8 MB, more than the socket buffers hold, in sizes that cut records anywhere.
    messages = [f'{{"type":"bulk","n":{n},"pad":"{"z" * (9000 + n * 37 % 7000)}"}}' for n in range(640)]

    async def scenario():
        context = client_context(test_ca)
        sender = await websockets.connect(url, ssl=context, max_size=None)
        reader = await websockets.connect(url, ssl=context, max_size=None, max_queue=None)
        # Stop reading the socket, so that the relay's writes back up.
        reader.transport.pause_reading()
        for message in messages:
            await sender.send(message)
        await asyncio.sleep(1)
        reader.transport.resume_reading()
        assert [await reader.recv() for _ in messages] == messages
        await sender.close()
        await reader.close()

    run(scenario())
