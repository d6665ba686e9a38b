#!/usr/bin/python3
"""Soak and fault run against the built relay, on loopback only.

For the whole duration, stable clients trade numbered messages: every stable client must get
every other one's messages, once each, in the order sent. Meanwhile, all at once:
  churn    clients connect and leave in a loop, cleanly or with a reset
  slow     now and then a client stops reading while big messages flow to it; it is dropped at
           the 16 MiB queue cap and the clients reading beside it lose nothing
  big      now and then a stable client sends a 16 MiB message, the largest allowed, which every
           other stable client must get whole, in its place in the sender's order
  hostile  clients send garbage before or after the handshake, oversized, unmasked, bad and
           cut-off frames; each is refused or closed within a bound
  dns-sd   (as root, with ip, unshare, dbus-daemon and avahi-daemon) the relay's DNS-SD daemon,
           in a network namespace of the soak's own, is stopped and started again; the relay's
           metrics must show the registration lost, then held again within a bound
Then:
  settle   with everyone gone, the relay's descriptors go back to where they were when idle
  stop     SIGTERM with many clients on: relaying goes on, then every connection is closed
           without a close frame and the process exits 0, all within about 12 s
Throughout, the relay writes only its usual lines, and nothing to standard error.

Prints a report (and writes it as JSON with --report-json) and exits 1 if any check failed.
"""

import argparse
import asyncio
import contextlib
import http.client
import itertools
import json
import os
import pathlib
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import websockets

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The black-box suite's client frames, frame reader, process stop and DNS-SD settings.
sys.path.insert(0, str(ROOT / "tests/e2e"))
from test_advertisement import AVAHI_CONFIG, AVAHI_LAUNCH, BUS_CONFIG, stop_process  # noqa: E402
from test_hostile import parse_frames  # noqa: E402
from test_websocket import frame  # noqa: E402

FRAME_LIMIT = 16384
QUEUE_CAP = 16 << 20
BIGGEST = 16 << 20  # the largest message the relay takes
KEEPALIVE = 10.0
REQUEST_LIMIT = 30.0
MiB = 1 << 20
STOP_TOO_LONG = "Could not stop HTTP server: StatusError.500: Server stop took too long."
# The slow readers and their traffic have a room of their own (the relay runs with rooms on):
# fanned out to every churning client as well, a round's 20 MiB would cost gigabytes.
SLOW_ROOM = "/?room=slow"
# Hostile clients that wait in silence for the relay to let go have one too: a 16 MiB message
# reaching one of them would keep it reading long past the keep-alive's bound.
SILENT_ROOM = "/?room=silent"


def upgrade(target: str = "/") -> bytes:
    return (
        f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    ).encode()


CLOSE_FRAME = frame(0x8, struct.pack("!H", 1000))


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def fragments(text: str):
    """A message in frames the relay takes: it refuses any frame over 16 KiB."""
    return (text[i : i + FRAME_LIMIT] for i in range(0, len(text), FRAME_LIMIT))


class Checks:
    def __init__(self):
        self.failures: list[str] = []

    def expect(self, ok: bool, what: str):
        if not ok:
            self.failures.append(what)
        return ok


async def until(check, timeout: float, period: float = 0.02) -> bool:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() >= deadline:
            return False
        await asyncio.sleep(period)
    return True


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Relay:
    """The relay as a child process, rooms on and its metrics listener open; its standard output
    goes to a file (trace lines are many), its standard error to another."""

    def __init__(self, binary: pathlib.Path, workdir: pathlib.Path, env: dict[str, str]):
        self.port, self.metrics_port = free_port(), free_port()
        self.output, self.errors = workdir / "relay.out", workdir / "relay.err"
        environment = {**os.environ, **env, "HALVETRA_ROOMS": "on",
                       "HALVETRA_METRICS_BIND": f"127.0.0.1:{self.metrics_port}"}
        for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
            environment.pop(name, None)  # a soak run from a service must not report to its manager
        with self.output.open("wb") as out, self.errors.open("wb") as err:
            self.proc = subprocess.Popen(
                [str(binary), "serve", "--bind", f"127.0.0.1:{self.port}"],
                cwd=workdir,
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            )
        self.url = f"ws://127.0.0.1:{self.port}/"
        self.started = time.monotonic()

    def wait_until_ready(self, timeout: float = 10.0):
        # Accepting and serving metrics first, then the stop handlers: a signal before them
        # would kill it outright.
        wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                self.metrics()
                status = pathlib.Path(f"/proc/{self.proc.pid}/status").read_text()
                caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M)[1], 16)
                if caught & wanted == wanted:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise SystemExit(f"relay never came up on port {self.port}; output in {self.output}")

    def metrics(self) -> dict[str, float]:
        """The metrics page, by sample name (labels included), e.g. 'halvetra_peers'."""
        connection = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=5)
        try:
            connection.request("GET", "/metrics")
            text = connection.getresponse().read().decode()
        finally:
            connection.close()
        return {name: float(value) for name, value in re.findall(r"^(\w+(?:\{[^}]*\})?) (\S+)$", text, re.M)}

    async def metric(self, name: str) -> float:
        return (await asyncio.to_thread(self.metrics))[name]

    def rss(self) -> int:
        status = pathlib.Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(r"^VmRSS:\s+(\d+) kB$", status, re.M)[1]) * 1024

    def fds(self) -> int:
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def output_size(self) -> int:
        return self.output.stat().st_size

    def output_since(self, offset: int) -> str:
        with self.output.open("rb") as out:
            out.seek(offset)
            return out.read().decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Gauge:
    """Samples the relay's memory and descriptors in the background; keeps the peaks."""

    def __init__(self, relay: Relay):
        self.relay = relay
        self.peak_rss = 0
        self.peak_fds = 0

    def sample(self):
        try:
            self.peak_rss = max(self.peak_rss, self.relay.rss())
            self.peak_fds = max(self.peak_fds, self.relay.fds())
        except (OSError, TypeError):
            pass  # the process is gone; the phase that ended it reports that

    async def run(self, period: float = 0.1):
        while True:
            self.sample()
            await asyncio.sleep(period)


async def settle(relay: Relay, want_fds: int | None = None, timeout: float = 30.0) -> tuple[int, float]:
    """Polls until the relay's descriptor count holds still for a second (at `want_fds`, when
    given); returns the last count and the time it took."""
    start = time.monotonic()
    last, steady_since = relay.fds(), time.monotonic()
    while time.monotonic() - start < timeout:
        await asyncio.sleep(0.1)
        count = relay.fds()
        if count != last or (want_fds is not None and count != want_fds):
            steady_since = time.monotonic()
        elif time.monotonic() - steady_since >= 1.0:
            break
        last = count
    return last, time.monotonic() - start


class LoopLag:
    """How late this process's own loop wakes up. The relay waits 10 s for a pong, and a
    hostile client's end is waited for as long: past a few seconds, a drop or a bound missed
    would be our fault, not its. On a busy machine a single wake-up can be a second or two late."""

    LIMIT = 5.0

    def __init__(self):
        self.worst = 0.0

    async def run(self, period: float = 0.1):
        while True:
            before = time.monotonic()
            await asyncio.sleep(period)
            self.worst = max(self.worst, time.monotonic() - before - period)


class Traffic:
    """Who may connect or send in the default room: everyone, or, while a 16 MiB message goes
    out, no one else.

    A 16 MiB frame is over a peer's cap by itself: the relay takes it when nothing else waits
    for that peer, and what comes once it is being written fits beside it, but a message
    waiting when it comes, or coming while it still waits behind another write, puts that
    peer over the cap.
    Clients hold a round for each message they send and for each stay of theirs in the room.
    """

    def __init__(self):
        self._open = asyncio.Event()
        self._open.set()
        self._idle = asyncio.Event()
        self._idle.set()
        self._active = 0

    async def wait_open(self) -> bool:
        """Returns once the gate is open; whether it was closed."""
        if self._open.is_set():
            return False
        await self._open.wait()
        return True

    @contextlib.asynccontextmanager
    async def round(self):
        await self._open.wait()
        self._active += 1
        self._idle.clear()
        try:
            yield
        finally:
            self._active -= 1
            if not self._active:
                self._idle.set()

    @contextlib.asynccontextmanager
    async def alone(self, timeout: float):
        """Closes the gate and waits for the rounds under way; yields whether they all ended."""
        self._open.clear()
        try:
            try:
                await asyncio.wait_for(self._idle.wait(), timeout)
                quiet = True
            except asyncio.TimeoutError:
                quiet = False
            yield quiet
        finally:
            self._open.set()


# --- what was sent ---------------------------------------------------------------------------


class Sent:
    """What reached the default room from others than the stable clients, and the 16 MiB texts
    under way; every stable client must get all of it."""

    def __init__(self):
        self.churn = 0  # churn messages, numbered from 0
        self.big: dict[tuple[int, int], str] = {}  # (sender, seq) -> text, until everyone has it
        self.big_count = 0


def stable_text(sender: int, seq: int) -> str:
    return compact({"type": "m", "from": sender, "seq": seq})


def big_text(sender: int, seq: int) -> str:
    head = f'{{"type":"m","from":{sender},"seq":{seq},"pad":"'
    return head + "x" * (BIGGEST - len(head) - 2) + '"}'


HEAD = re.compile(r'\{"type":"(\w+)"(?:,"from":(\d+),"seq":(\d+)|,"n":(\d+))?')


class Stable:
    def __init__(self, index: int, ws, sent: Sent):
        self.index = index
        self.ws = ws
        self.sent = 0  # its own messages, the 16 MiB ones included
        self.log = sent
        self.seen: dict[int, list[int]] = {}
        self.churn: list[int] = []
        self.big = 0  # 16 MiB messages received whole
        self.damaged = 0  # messages that were not the text sent
        self.warm = False
        self.other = 0  # messages no one here sent: garbage the relay should have dropped
        self.lost: str | None = None  # how and when the connection ended, if not by us
        self.leaving = False

    def _closed(self, error: Exception):
        if not self.leaving and self.lost is None:
            self.lost = f"{error!r} at {time.strftime('%H:%M:%S')}"

    async def read(self):
        try:
            async for text in self.ws:
                head = HEAD.match(text)
                kind = head[1] if head else None
                if kind == "m" and head[2]:
                    sender, seq = int(head[2]), int(head[3])
                    if len(text) == BIGGEST:
                        whole = text == self.log.big.get((sender, seq))
                        self.big += whole
                    else:
                        whole = text == stable_text(sender, seq)
                    self.damaged += not whole
                    self.seen.setdefault(sender, []).append(seq)
                elif kind == "churn" and head[4]:
                    self.churn.append(int(head[4]))
                elif kind == "warm":
                    self.warm = True
                else:
                    self.other += 1
        except websockets.ConnectionClosed as error:
            self._closed(error)

    async def send(self, end: float, rate: float, rng: random.Random, traffic: Traffic):
        while time.monotonic() < end:
            async with traffic.round():
                if time.monotonic() >= end:
                    break
                try:
                    await self.ws.send(stable_text(self.index, self.sent))
                except websockets.ConnectionClosed as error:
                    self._closed(error)
                    return
                self.sent += 1
            await asyncio.sleep(rng.uniform(0.5, 1.5) / rate)

    async def leave(self):
        self.leaving = True
        await self.ws.close()


async def connect(relay: Relay):
    """A client that reads all that comes as it comes: with a bound on the messages it holds, it
    stops reading once its reader lags behind (as it can in a loop this busy), the relay's pings
    wait behind the rest, and the keep-alive ends a client that is only slow here."""
    return await websockets.connect(relay.url, open_timeout=20, ping_interval=None, max_size=None, max_queue=None)


async def connect_many(relay: Relay, count: int, batch: int = 100) -> list:
    opened = []
    for start in range(0, count, batch):
        opened += await asyncio.gather(*(connect(relay) for _ in range(min(batch, count - start))))
    return opened


async def warm_up(stable: list[Stable], timeout: float = 15.0) -> bool:
    """Until every stable client has had a message: proof that the relay counts it in."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(s.warm for s in stable):
            return True
        await asyncio.gather(*(s.ws.send(compact({"type": "warm"})) for s in stable))
        await asyncio.sleep(0.05)
    return False


def caught_up(stable: list[Stable], sent: Sent) -> bool:
    """Whether every stable client has had everything sent to the default room so far."""
    return all(
        len(r.churn) >= sent.churn and all(len(r.seen.get(s.index, [])) >= s.sent for s in stable if s is not r)
        for r in stable
    )


def stream_counts(sent: int, got: list[int], in_order: bool = True) -> dict:
    """Lost, duplicated and out-of-order among the messages numbered 0 to sent - 1."""
    unique = set(got)
    return {
        "lost": len(set(range(sent)) - unique),
        "duplicated": len(got) - len(unique),
        "out_of_order": sum(b < a for a, b in zip(got, got[1:])) if in_order else 0,
        "unknown": len(unique - set(range(sent))),
    }


def check_delivery(stable: list[Stable], sent: Sent) -> dict:
    """Totals over every (sender, receiver) pair of stable clients, and over the churn messages."""
    zero = {"lost": 0, "duplicated": 0, "out_of_order": 0, "unknown": 0}
    mine = {"sent": sum(s.sent for s in stable), "expected": 0, "delivered": 0, **zero}
    churn = {"sent": sent.churn, "expected": 0, "delivered": 0, **zero}
    for receiver in stable:
        for sender in stable:
            if sender is not receiver:
                got = receiver.seen.get(sender.index, [])
                mine["expected"] += sender.sent
                mine["delivered"] += len(got)
                for key, value in stream_counts(sender.sent, got).items():
                    mine[key] += value
        churn["expected"] += sent.churn
        churn["delivered"] += len(receiver.churn)
        # One message from each churning client: no order between them to keep.
        for key, value in stream_counts(sent.churn, receiver.churn, in_order=False).items():
            churn[key] += value
    return {"stable": mine, "churn": churn}


# --- churn ----------------------------------------------------------------------------------


class ChurnStats:
    def __init__(self):
        self.cycles = 0
        self.clean = 0
        self.aborted = 0
        self.errors: dict[str, int] = {}

    def error(self, what: str):
        self.errors[what] = self.errors.get(what, 0) + 1


async def read_head(loop, sock: socket.socket, timeout: float) -> bytes:
    head = b""
    for _ in range(100):
        if b"\r\n\r\n" in head:
            break
        chunk = await asyncio.wait_for(loop.sock_recv(sock, 4096), timeout)
        if not chunk:
            break
        head += chunk
    return head


async def churn_client(port: int, rng: random.Random, stats: ChurnStats, sent: Sent, traffic: Traffic, end: float):
    """Connects, stays a moment, leaves cleanly or not; again until `end`.

    Plain sockets, not streams: while it stays, nothing watches its socket, so the messages
    the relay fans out to it cost this process nothing until it leaves.
    """
    loop = asyncio.get_running_loop()
    await asyncio.sleep(rng.uniform(0, 2))  # spread the first connects over the listen backlog
    while time.monotonic() < end:
        if await traffic.wait_open():
            await asyncio.sleep(rng.uniform(0, 2))  # and those after a 16 MiB message, all let go at once
        async with traffic.round():
            sock = socket.socket()
            sock.setblocking(False)
            try:
                await asyncio.wait_for(loop.sock_connect(sock, ("127.0.0.1", port)), 15)
                await asyncio.wait_for(loop.sock_sendall(sock, upgrade()), 15)
                head = await read_head(loop, sock, 15)
                if not head.startswith(b"HTTP/1.1 101 "):
                    stats.error(f"answered {head[:32]!r}")
                    continue
                said = rng.random() < 0.1
                if said:
                    await loop.sock_sendall(sock, frame(0x1, compact({"type": "churn", "n": sent.churn}).encode()))
                    sent.churn += 1
                await asyncio.sleep(rng.uniform(0.05, 1.0))
                # A reset throws away what the relay has not read yet: one that said something
                # leaves cleanly, so its message is sure to be relayed.
                if not said and rng.random() < 0.25:
                    # Gone without a word, as a crashed client would be: a reset, not a FIN.
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    stats.aborted += 1
                else:
                    await asyncio.wait_for(loop.sock_sendall(sock, CLOSE_FRAME), 15)
                    # The relay answers the close and shuts its side; read to that end.
                    for _ in range(10_000):
                        if not await asyncio.wait_for(loop.sock_recv(sock, 65536), 15):
                            break
                    stats.clean += 1
                stats.cycles += 1
            except OSError as error:  # TimeoutError included
                stats.error(type(error).__name__)
                await asyncio.sleep(0.1)  # do not spin on a relay that refuses
            finally:
                sock.close()


# --- slow readers ---------------------------------------------------------------------------


class WireClient:
    """A blocking WebSocket client on a plain socket. The slow round runs on a thread of its own
    with these: through the asyncio loop, busy with thousands of churning clients, each step of
    its lock-step would wait its turn behind all of them."""

    def __init__(self, port: int, target: str, receive_buffer: int | None = None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(20)
        self.buffer = b""
        self.last_pong = 0.0
        try:
            self.sock.connect(("127.0.0.1", port))
            self.sock.sendall(upgrade(target))
            while b"\r\n\r\n" not in self.buffer:
                self._fill()
            head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 101 "):
                raise OSError(f"handshake answered {head[:40]!r}")
        except BaseException:
            self.sock.close()
            raise

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionResetError("the relay closed the connection")
        self.buffer += chunk

    def _take(self, size: int) -> bytes:
        while len(self.buffer) < size:
            self._fill()
        taken, self.buffer = self.buffer[:size], self.buffer[size:]
        return taken

    def send_text(self, text: bytes):
        pieces = [text[i : i + FRAME_LIMIT] for i in range(0, len(text), FRAME_LIMIT)]
        self.sock.sendall(b"".join(
            frame(0x1 if i == 0 else 0x0, piece, fin=i == len(pieces) - 1) for i, piece in enumerate(pieces)
        ))

    def heartbeat(self):
        """An unsolicited pong now and then, which the keep-alive takes as an answer: neither the
        client that stopped reading nor the one that only sends reads the relay's pings."""
        if time.monotonic() - self.last_pong > 2:
            self.sock.sendall(frame(0xA))
            self.last_pong = time.monotonic()

    def receive_text(self, timeout: float = 20.0) -> bytes:
        """The next text message; pings on the way are answered."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            first, size = self._take(2)
            if size >= 126:
                size = int.from_bytes(self._take(2 if size == 126 else 8), "big")
            payload = self._take(size)
            if first == 0x89:
                self.sock.sendall(frame(0xA, payload))
            elif first == 0x81:
                return payload
            elif first == 0x88:
                raise ConnectionResetError(f"closed by the relay: {payload[:2].hex()}")
        raise TimeoutError(f"no text message in {timeout} s")

    def close(self):
        self.sock.close()


def drain(sock: socket.socket, timeout: float = 30.0) -> tuple[int, str, bool]:
    """Reads to the end; returns the byte count, how it ended and whether it ended on a 1008."""
    total, tail, deadline = 0, b"", time.monotonic() + timeout
    try:
        for _ in range(100_000):  # far more reads than the few MiB the kernel can hold
            if time.monotonic() >= deadline:
                break
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            chunk = sock.recv(65536)
            if not chunk:
                return total, "eof", tail.endswith(b"\x88\x02\x03\xf0")
            total += len(chunk)
            tail = (tail + chunk)[-4:]
        return total, "still open", False
    except ConnectionResetError:
        return total, "reset", False
    except TimeoutError:
        return total, "still open", False


BULK = 256 * 1024  # the size of the messages that fill a slow reader's queue


def slow_reader_round(relay: Relay) -> dict:
    """A client stops reading in a room of its own while a sender there sends 256 KiB messages
    in lock-step with two readers, until the relay drops it. Blocking: run it on a thread."""
    size, most = BULK, 200  # 50 MiB at most: past the cap and every kernel buffer on the way
    started = time.monotonic()
    # As small a receive window as it gets, so the relay's queue fills soon after the kernel's.
    slow = WireClient(relay.port, SLOW_ROOM, receive_buffer=4096)
    dropped_after, lost, sent = None, 0, 0
    clients = [slow]
    try:
        sender, *readers = [WireClient(relay.port, SLOW_ROOM) for _ in range(3)]
        clients += [sender, *readers]
        before = relay.metrics()["halvetra_slow_readers_dropped_total"]
        for k in range(most):
            # The keep-alive must not be what ends the slow one, or the sender.
            slow.heartbeat()
            sender.heartbeat()
            text = compact({"type": "bulk", "n": k, "pad": "x" * (size - 40)}).encode()
            sender.send_text(text)
            sent += 1
            for reader in readers:
                try:
                    lost += reader.receive_text() != text
                except OSError:  # TimeoutError included
                    lost += 1
            # Lock-step: the slow client can have queued no more than what was sent so far.
            if relay.metrics()["halvetra_slow_readers_dropped_total"] > before:
                dropped_after = k + 1
                break
        drained, ending, saw_1008 = drain(slow.sock)
    finally:
        for client in clients:
            client.close()
    return {
        "dropped_after": dropped_after,
        "sent_mib": round(sent * (size + 10) / MiB, 1),
        "lost": lost,
        "drained_mib": round(drained / MiB, 1),
        "ending": ending,
        "close_1008": saw_1008,
        "seconds": round(time.monotonic() - started, 1),
    }


def check_slow_round(result: dict, checks: Checks):
    size, dropped_after = BULK, result["dropped_after"]
    if checks.expect(dropped_after is not None, f"slow: not dropped after {result['sent_mib']} MiB"):
        checks.expect(dropped_after * (size + 10) > QUEUE_CAP, f"slow: dropped after only {dropped_after} messages")
    checks.expect(result["lost"] == 0, f"slow: the readers beside it lost {result['lost']} messages")
    checks.expect(result["ending"] in ("eof", "reset"), f"slow: the dropped client's connection is {result['ending']}")


# --- 16 MiB messages ------------------------------------------------------------------------


async def big_message(stable: list[Stable], sender: Stable, sent: Sent, traffic: Traffic, checks: Checks) -> dict:
    """The largest message from one stable client, numbered in its stream like the rest, with
    nothing else on the way to anyone (see Traffic)."""
    started = time.monotonic()
    others = [s for s in stable if s is not sender]
    async with traffic.alone(timeout=60) as quiet:
        if not checks.expect(quiet, "big: the default room did not go quiet within 60 s"):
            return {"delivered": 0}
        # Everything sent so far is in, so nothing waits in front of the big frame.
        if not checks.expect(await until(lambda: caught_up(stable, sent), 30), "big: stable clients never caught up"):
            return {"delivered": 0}
        quiet_after = time.monotonic() - started
        seq = sender.sent
        text = big_text(sender.index, seq)
        sent.big[(sender.index, seq)] = text
        wholes = sum(s.big for s in others)
        going = time.monotonic()
        try:
            await sender.ws.send(fragments(text))
        except websockets.ConnectionClosed as error:
            sender._closed(error)
        sender.sent += 1
        sent.big_count += 1
        arrived = await until(lambda: all(len(s.seen.get(sender.index, [])) >= sender.sent for s in others), 60)
        delivered = time.monotonic() - going
        del sent.big[(sender.index, seq)]
    checks.expect(arrived, f"big: not every stable client had message {seq} of client {sender.index} after 60 s")
    whole = sum(s.big for s in others) - wholes
    checks.expect(whole == len(others), f"big: {whole} of {len(others)} stable clients got it whole")
    return {"sender": sender.index, "seq": seq, "quiet_after": round(quiet_after, 1),
            "delivered_in": round(delivered, 1), "whole": whole}


async def heavy_faults(relay: Relay, stable: list[Stable], sent: Sent, traffic: Traffic, checks: Checks,
                       report: dict, start: float, end: float, period: float):
    """A slow reader, then a 16 MiB message, taking turns every `period` seconds."""
    for k in itertools.count():
        at = start + 2 + k * period
        if at > end - period / 2:
            return
        await asyncio.sleep(max(0.0, at - time.monotonic()))
        if k % 2 == 0:
            try:
                result = await asyncio.to_thread(slow_reader_round, relay)
            except OSError as error:
                checks.expect(False, f"slow: {error!r}")
                continue
            check_slow_round(result, checks)
            report["slow"].append(result)
        else:
            report["big"].append(await big_message(stable, stable[(k // 2) % len(stable)], sent, traffic, checks))


# --- hostile clients ------------------------------------------------------------------------

# What each does once in (after the handshake, where it has one) and the close code it must
# then be sent (None: any, or none). Each ends with a FIN, a reset, or in silence, waiting for
# the relay to let go (its keep-alive, or its limit on a request's time).
BEFORE, AFTER = "before handshake", "after handshake"


def random_frames(rng: random.Random) -> bytes:
    """Frames mostly well formed but with any opcode, flags, mask and length; text never JSON."""
    out = b""
    for _ in range(rng.randint(1, 40)):
        opcode = rng.choice([0x0, 0x1, 0x1, 0x2, 0x3, 0x8, 0x9, 0xA, 0xB])
        size = rng.choice([0, 1, 125, 126, rng.randrange(200), rng.randrange(FRAME_LIMIT + 1)])
        if opcode & 0x8:
            size = min(size, 121)  # a control frame the relay takes, to get further in
        payload = b'{"ty' + rng.randbytes(size)  # half-started JSON, never a whole object
        first = (0x80 if rng.random() < 0.7 else 0) | (0x40 if rng.random() < 0.05 else 0) | opcode
        out += bytes([first]) + frame(0, payload, mask=rng.random() < 0.9)[1:]
    return out


def oversized_head(rng: random.Random) -> bytes:
    flag = 0x80 if rng.random() < 0.5 else 0
    if rng.random() < 0.5:
        head = bytes([0x81, flag | 126]) + struct.pack("!H", rng.randint(FRAME_LIMIT + 1, 0xFFFF))
    else:
        head = bytes([0x81, flag | 127]) + struct.pack("!Q", rng.randint(1 << 16, (1 << 64) - 1))
    return head + (rng.randbytes(4) if flag else b"") + rng.randbytes(rng.randrange(64))


HOSTILE = {
    # Bytes that are no HTTP request at all: a TLS hello to the plain port, or noise.
    "garbage-request": (BEFORE, lambda rng: rng.choice([b"\x16\x03\x01\x02\x00\x01", b"\x00"]) +
                        rng.randbytes(rng.choice([1, 300, 4096, 65536])), None),
    "garbage-frames": (AFTER, lambda rng: rng.randbytes(rng.choice([1, 16, 4096, 65536])), None),
    "random-frames": (AFTER, random_frames, None),
    # The header alone says it is over 16 KiB: refused before its payload.
    "oversized-frame": (AFTER, oversized_head, 1009),
    # Taken unmasked (as the relay always has), but a control frame over 125 bytes is not.
    "unmasked-frames": (AFTER, lambda rng: frame(0x1, b"not json", mask=False) + frame(0x2, b"\x00\x01", mask=False)
                        + frame(0x9, rng.randbytes(126), mask=False), 1002),
    "fragmented-ping": (AFTER, lambda rng: frame(0x9, b"p", fin=False), 1002),
    "cut-frame-head": (AFTER, lambda rng: frame(0x1, b"x" * 70000)[: rng.randint(1, 13)], None),
    "cut-request": (BEFORE, lambda rng: upgrade()[: rng.randint(1, len(upgrade()) - 1)], None),
}


def after_head(received: bytes) -> bytes:
    return received[received.find(b"\r\n\r\n") + 4 :]


def close_codes(data: bytes) -> list[int]:
    """The close codes among the relay's frames in `data` (after the 101's head)."""
    frames, _ = parse_frames(data)
    return [int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005
            for first, payload in frames if first == 0x88]


class HostileStats:
    def __init__(self):
        self.by_kind: dict[str, int] = {}
        self.slowest: dict[str, float] = {}  # how long the relay took to let go, per ending
        self.failures: list[str] = []


async def hostile_client(port: int, kind: str, ending: str, rng: random.Random, stats: HostileStats):
    loop = asyncio.get_running_loop()
    when, make, code = HOSTILE[kind]
    name = f"{kind}/{ending}"
    # Bounds: at once after a FIN; in silence, the keep-alive (a ping, then the close a whole
    # interval later) or the request limit, with a few seconds for a busy machine.
    bound = {"fin": 10.0, "silent": 2 * KEEPALIVE + 5 if when == AFTER else REQUEST_LIMIT + 5}.get(ending, 10.0)
    sock = socket.socket()
    sock.setblocking(False)
    try:
        await asyncio.wait_for(loop.sock_connect(sock, ("127.0.0.1", port)), 15)
        received = b""
        if when == AFTER:
            await asyncio.wait_for(loop.sock_sendall(sock, upgrade(SILENT_ROOM if ending == "silent" else "/")), 15)
            received = await read_head(loop, sock, 15)
            if not received.startswith(b"HTTP/1.1 101 "):
                stats.failures.append(f"{name}: handshake answered {received[:40]!r}")
                return
        await loop.sock_sendall(sock, make(rng))
        stats.by_kind[name] = stats.by_kind.get(name, 0) + 1
        if ending == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        # One that is owed a close frame waits for it before its FIN: a relay that reads the end
        # of its input first may let go without writing what it had queued.
        shut = ending == "fin" and (when == BEFORE or code is None)
        if shut:
            sock.shutdown(socket.SHUT_WR)
        sent_at, how = time.monotonic(), "open"
        try:
            while time.monotonic() - sent_at < bound:
                chunk = await asyncio.wait_for(loop.sock_recv(sock, 65536), bound - (time.monotonic() - sent_at))
                if not chunk:
                    how = "eof"
                    break
                received += chunk
                if ending == "fin" and not shut and close_codes(after_head(received)):
                    sock.shutdown(socket.SHUT_WR)
                    shut = True
        except (asyncio.TimeoutError, TimeoutError):
            pass
        except ConnectionResetError:
            how = "reset"
        took = time.monotonic() - sent_at
        stats.slowest[ending] = max(stats.slowest.get(ending, 0.0), took)
        if how == "open":
            stats.failures.append(f"{name}: still open {bound:.0f} s after it was done")
        if when == BEFORE and received.startswith(b"HTTP/1.1 101 "):
            stats.failures.append(f"{name}: switched to WebSocket")
        if when == AFTER and code is not None:
            codes = close_codes(after_head(received))
            if codes[:1] != [code]:
                stats.failures.append(f"{name}: close codes {codes}, wanted {code}")
    except OSError as error:
        stats.failures.append(f"{name}: {error!r}")
    finally:
        sock.close()


async def hostile_clients(port: int, rng: random.Random, stats: HostileStats, traffic: Traffic, end: float):
    """One a second, taking turns through the kinds and the endings. A silent one can take 35 s,
    so none starts that late."""
    tasks = []
    kinds = itertools.cycle(HOSTILE)
    endings = itertools.cycle(["fin", "reset", "silent"])  # three against eight kinds: every pairing
    while time.monotonic() < end:
        kind, ending = next(kinds), next(endings)
        if ending == "silent" and time.monotonic() > end - (REQUEST_LIMIT + 10):
            ending = "fin"
        seed = rng.random()

        async def one(kind=kind, ending=ending, seed=seed):
            # A silent one holds no round, which would hold off a 16 MiB message for half a
            # minute: it waits in a room of its own.
            if ending == "silent":
                await hostile_client(port, kind, ending, random.Random(seed), stats)
            else:
                async with traffic.round():
                    await hostile_client(port, kind, ending, random.Random(seed), stats)

        tasks.append(asyncio.create_task(one()))
        await asyncio.sleep(1.0)
    if tasks:
        await asyncio.wait(tasks)


# --- the DNS-SD daemon ----------------------------------------------------------------------


class DnsSdError(Exception):
    pass


class DnsSd:
    """One network namespace with a veth pair in it, a private system bus, and avahi-daemon in
    that namespace: the relay's DNS-SD daemon, which the soak stops and starts again. The relay
    stays in the machine's namespace and reaches the daemon through the bus; no responder ever
    runs in the machine's namespace and nothing reaches its interfaces."""

    TOOLS = ("ip", "unshare", "dbus-daemon", "avahi-daemon")

    @classmethod
    def unavailable(cls) -> str | None:
        if os.geteuid() != 0:
            return "not root"
        if missing := [tool for tool in cls.TOOLS if shutil.which(tool) is None]:
            return f"no {', '.join(missing)}"
        return None

    def __init__(self, workdir: pathlib.Path):
        # The black-box suite's bus and daemon settings: a throwaway bus anyone may use, and a
        # daemon on veth0 whose /run is a tmpfs of its own.
        self.avahi_launch = AVAHI_LAUNCH
        self.dir = workdir / "dnssd"
        self.dir.mkdir()
        (self.dir / "bus.conf").write_text(BUS_CONFIG.format(socket=self.dir / "bus"))
        (self.dir / "avahi.conf").write_text(AVAHI_CONFIG.format(host_name="halvetra-soak"))
        self.bus_address = f"unix:path={self.dir / 'bus'}"
        self.netns = f"halvetra-soak-{os.getpid()}"
        self.daemon: subprocess.Popen | None = None
        self.starts = 0
        self._cleanup = contextlib.ExitStack()

    def _ip(self, *words: str):
        done = subprocess.run(["ip", *words], capture_output=True, text=True, timeout=10)
        if done.returncode:
            raise DnsSdError(f"ip {' '.join(words)}: {done.stderr.strip()}")

    def start(self):
        try:
            self._ip("netns", "add", self.netns)
            self._cleanup.callback(subprocess.run, ["ip", "netns", "del", self.netns], capture_output=True, timeout=10)
            # Both ends in the namespace: the daemon announces on veth0 and only veth1 hears it.
            self._ip("-n", self.netns, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
            self._ip("-n", self.netns, "addr", "add", "10.79.0.1/24", "dev", "veth0")
            for device in ("lo", "veth0", "veth1"):
                self._ip("-n", self.netns, "link", "set", device, "up")
            self._start_bus()
            self.start_daemon()
        except BaseException:
            self.close()
            raise

    def _start_bus(self):
        log = (self.dir / "bus.log").open("wb")
        self._cleanup.callback(log.close)
        bus = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--print-address", f"--config-file={self.dir / 'bus.conf'}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
        )
        self._cleanup.callback(stop_process, bus)
        self._cleanup.callback(bus.stdout.close)
        ready, _, _ = select.select([bus.stdout], [], [], 10)  # it prints its address once it listens
        if not ready or not bus.stdout.readline().startswith(self.bus_address.encode()):
            raise DnsSdError(f"dbus-daemon did not start: {(self.dir / 'bus.log').read_text(errors='replace')!r}")

    def start_daemon(self):
        """Starts avahi-daemon and returns once its start is complete."""
        self.starts += 1
        log = self.dir / f"avahi-{self.starts}.log"
        command = ["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", str(self.dir / "avahi.conf")]
        with log.open("wb") as output:
            self.daemon = subprocess.Popen(
                ["ip", "netns", "exec", self.netns, "unshare", "--mount", "sh", "-c", self.avahi_launch, "sh", *command],
                env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.bus_address},
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            )
        deadline = time.monotonic() + 15
        while "Server startup complete" not in log.read_text(errors="replace"):
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                stop_process(self.daemon)
                raise DnsSdError(f"avahi-daemon did not start: {log.read_text(errors='replace')[-500:]!r}")
            time.sleep(0.05)
        # Each wrapper exec'd, so this pid is the daemon's own, and stopping it stops the daemon.
        if pathlib.Path(f"/proc/{self.daemon.pid}/comm").read_text().strip() != "avahi-daemon":
            stop_process(self.daemon)
            raise DnsSdError("the avahi-daemon started is not the process the soak holds")

    def stop_daemon(self):
        stop_process(self.daemon)

    def close(self):
        if self.daemon:
            stop_process(self.daemon)
        self._cleanup.close()


# From the daemon's start until the relay counts its record as established: the bus tells the
# relay's client the daemon is back, the client registers, the daemon probes for a second or so.
REGISTERED_WITHIN = 10.0


async def registered(relay: Relay, value: int, timeout: float) -> float | None:
    """Seconds until halvetra_dnssd_registered reads `value`, or None."""
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        if await relay.metric("halvetra_dnssd_registered") == value:
            return time.monotonic() - started
        await asyncio.sleep(0.1)
    return None


async def dnssd_restarts(relay: Relay, dnssd: DnsSd, checks: Checks, record: dict, start: float, end: float,
                         period: float):
    """Stops the daemon every `period` seconds and starts it again once the relay has noticed."""
    for k in itertools.count():
        at = start + period / 2 + k * period
        if at > end - 10:
            return
        await asyncio.sleep(max(0.0, at - time.monotonic()))
        await asyncio.to_thread(dnssd.stop_daemon)
        lost = await registered(relay, 0, 10)
        if not checks.expect(lost is not None, f"dns-sd: still counted as registered 10 s after restart {k + 1} began"):
            lost = 10.0
        try:
            await asyncio.to_thread(dnssd.start_daemon)
        except DnsSdError as error:
            checks.expect(False, f"dns-sd: {error}")
            return
        again = await registered(relay, 1, REGISTERED_WITHIN)
        checks.expect(again is not None, f"dns-sd: not registered {REGISTERED_WITHIN:.0f} s after restart {k + 1}")
        record["restarts"].append({"lost_after": round(lost, 1), "registered_after": again and round(again, 1)})


# --- what the relay writes ------------------------------------------------------------------

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}"
APPLICATION = rf"{STAMP} (?:info|notice|error) net\.halvetra\.application : "
# Its usual lines after the banner and the machine name: the trace, the start notices, one line
# per request, what the JSON reader says of a text that is not JSON, and the stop's blank line
# and error. Anything else (a word from the DNS-SD client, say) is noise. Perl syntax, for grep.
USUAL = "|".join(
    [
        r"websocket connected",
        r"TYPE [\w-]+",
        r"SEND TO SOCKET",
        rf"{APPLICATION}(?:Server starting|Metrics and health) on http://127\.0\.0\.1:\d+",
        rf"{APPLICATION}request-id=[0-9A-F-]{{36}} GET /(?:\?room=(?:slow|silent))?",
        rf"{APPLICATION}{re.escape(STOP_TOO_LONG)}",
        r"The JSON document (?:has an improper structure|was too deep)\b.*",
        r"Problem while parsing (?:a string|a number|an atom starting with the letter '[tfn]')",
        r"Within strings, some characters must be escaped, we found unescaped characters",
        r"A string is opened, but never closed\.",
        r"Empty: no JSON found",
        r"Unexpected trailing content in the JSON input\.",
        r"JSON text did not start with an array or an object",
        r"",
    ]
)


def unusual_output(relay: Relay) -> tuple[int, list[str]]:
    """The relay's output lines and the first few that are not among its usual ones. A long run
    writes hundreds of millions of lines: grep looks through them."""
    with relay.output.open("rb") as out:
        count = sum(block.count(b"\n") for block in iter(lambda: out.read(1 << 24), b""))
    found = subprocess.run(
        ["grep", "--perl-regexp", "--invert-match", "--line-regexp", "--line-number", "--max-count=7",
         "--regexp", USUAL, str(relay.output)],
        capture_output=True, text=True, errors="replace", timeout=600,
    )
    if found.returncode > 1:
        return count, [f"grep failed: {found.stderr.strip()}"]
    odd = [line.partition(":") for line in found.stdout.splitlines()]
    return count, [text for number, _, text in odd if int(number) > 2][:5]  # past the banner and name


# --- the mix --------------------------------------------------------------------------------


async def show_progress(relay: Relay, stats: ChurnStats, stable: list[Stable], report: dict, hostile: HostileStats,
                        started: float, lag: LoopLag, period: float = 30.0):
    """A line now and then, so a long run shows where it is and when things went wrong."""
    while True:
        await asyncio.sleep(period)
        lost = sum(s.lost is not None for s in stable)
        dnssd = report.get("dnssd", {}).get("restarts")
        counts = await asyncio.to_thread(relay.metrics)
        print(
            f"  {time.monotonic() - started:5.0f} s: {stats.cycles} churn rounds, errors {stats.errors or 0}, "
            f"{len(report['slow'])} slow readers, {len(report['big'])} of 16 MiB, "
            f"{sum(hostile.by_kind.values())} hostile, "
            + (f"{len(dnssd)} DNS-SD restarts, " if dnssd is not None else "")
            + f"relay {relay.rss() / MiB:.1f} MiB and {relay.fds()} descriptors, "
            f"dropped {counts['halvetra_slow_readers_dropped_total']:.0f} slow and "
            f"{counts['halvetra_keepalive_closes_total']:.0f} silent, stable lost {lost}, "
            f"worst loop lag here {lag.worst:.2f} s",
            flush=True,
        )


async def mix_phase(relay: Relay, args, checks: Checks, report: dict, lag: LoopLag, dnssd: DnsSd | None):
    rng = random.Random(args.seed)
    sent, traffic = Sent(), Traffic()
    stable = [Stable(i, ws, sent) for i, ws in enumerate(await connect_many(relay, args.stable))]
    readers = [asyncio.create_task(s.read()) for s in stable]
    if not checks.expect(await warm_up(stable), "warm-up: not every stable client heard the others"):
        return
    report["rss_start"], report["fds_start"] = relay.rss(), relay.fds()

    started = time.monotonic()
    end = started + args.duration
    stats, hostile = ChurnStats(), HostileStats()
    report["slow"], report["big"] = [], []
    churners = [
        asyncio.create_task(churn_client(relay.port, random.Random(rng.random()), stats, sent, traffic, end))
        for _ in range(args.churn)
    ]
    senders = [asyncio.create_task(s.send(end, args.rate, random.Random(rng.random()), traffic)) for s in stable]
    faults = [
        asyncio.create_task(heavy_faults(relay, stable, sent, traffic, checks, report, started, end, args.fault_period)),
        asyncio.create_task(hostile_clients(relay.port, random.Random(rng.random()), hostile, traffic, end)),
    ]
    if dnssd:
        faults.append(asyncio.create_task(
            dnssd_restarts(relay, dnssd, checks, report["dnssd"], started, end, args.restart_period)
        ))
    progress = asyncio.create_task(show_progress(relay, stats, stable, report, hostile, started, lag, args.progress))
    try:
        await asyncio.wait_for(asyncio.gather(*senders, *faults), args.duration + 120)
    finally:
        progress.cancel()
    # A churner may be in the middle of its last round; each step of it is bounded.
    done, late = await asyncio.wait(churners, timeout=60)
    for task in late:
        task.cancel()
    if late:
        await asyncio.wait(late, timeout=10)  # their sockets close on the way out
    checks.expect(not late, f"churn: {len(late)} clients still busy 60 s after the end")
    for task in done:
        if task.exception():
            checks.expect(False, f"churn: a client failed: {task.exception()!r}")
    report["mix_seconds"] = time.monotonic() - started
    report["churn"] = stats
    report["hostile"] = hostile
    checks.expect(stats.cycles > 0, "churn: no client got through a single round")
    checks.expect(not stats.errors, f"churn: errors {stats.errors}")
    for failure in hostile.failures[:10]:
        checks.expect(False, f"hostile: {failure}")
    if len(hostile.failures) > 10:
        checks.expect(False, f"hostile: {len(hostile.failures) - 10} more failures")

    # Every message is in once the counts add up; wait for that, bounded.
    await until(lambda: caught_up(stable, sent), 30, period=0.1)
    delivery = check_delivery(stable, sent)
    report["messages"] = delivery
    for stream, counts in delivery.items():
        for what in ("lost", "duplicated", "out_of_order", "unknown"):
            checks.expect(counts[what] == 0, f"{stream} messages: {counts[what]} {what.replace('_', ' ')}")
        checks.expect(counts["delivered"] == counts["expected"], f"{stream} messages: delivered differs from expected")
    big = {"sent": sent.big_count, "expected": sent.big_count * (len(stable) - 1), "whole": sum(s.big for s in stable)}
    report["messages"]["big"] = big
    checks.expect(big["whole"] == big["expected"], f"big: {big['whole']} of {big['expected']} arrived whole")
    damaged, other = sum(s.damaged for s in stable), sum(s.other for s in stable)
    checks.expect(damaged == 0, f"stable: {damaged} messages were not the text sent")
    checks.expect(other == 0, f"stable: {other} messages no one here sent (garbage relayed?)")
    for s in stable:
        checks.expect(s.lost is None, f"stable: client {s.index} was disconnected: {s.lost}")

    await asyncio.gather(*(s.leave() for s in stable))
    await asyncio.wait(readers, timeout=10)


# --- stop -----------------------------------------------------------------------------------


async def stop_phase(relay: Relay, args, checks: Checks, report: dict, idle_fds: int):
    clients = await connect_many(relay, args.stop_clients)
    held, _ = await settle(relay, idle_fds + len(clients), timeout=20)
    checks.expect(held == idle_fds + len(clients), f"stop: relay holds {held - idle_fds} of {len(clients)}")

    mark = relay.output_size()
    relay.proc.send_signal(signal.SIGTERM)
    stopped = time.monotonic()

    # The stop is under way once its blank line is out; relaying must go on meanwhile.
    deadline = stopped + 5
    while time.monotonic() < deadline and "\n\n" not in "\n" + relay.output_since(mark):
        await asyncio.sleep(0.02)
    await clients[0].send(compact({"type": "during-stop"}))
    relayed = 0
    for client in clients[1:4]:
        with contextlib.suppress(asyncio.TimeoutError, websockets.ConnectionClosed):
            relayed += await asyncio.wait_for(client.recv(), 5) == '{"type":"during-stop"}'
    checks.expect(relayed == 3, f"stop: relayed to {relayed} of 3 during the stop")

    done, pending = await asyncio.wait([asyncio.create_task(c.wait_closed()) for c in clients], timeout=15)
    all_closed = time.monotonic() - stopped
    try:
        code = await asyncio.to_thread(relay.proc.wait, max(15 - (time.monotonic() - stopped), 1))
    except subprocess.TimeoutExpired:
        code = None
    exited = time.monotonic() - stopped
    codes = {}
    for client in clients:
        codes[client.close_code] = codes.get(client.close_code, 0) + 1
    report["stop"] = {
        "clients": len(clients),
        "closed_after": all_closed,
        "exit": code,
        "exit_after": exited,
        "close_codes": codes,
    }
    checks.expect(not pending, f"stop: {len(pending)} clients still connected after 15 s")
    checks.expect(codes == {1006: len(clients)}, f"stop: close codes {codes}, wanted none sent (1006)")
    checks.expect(code == 0, f"stop: exit status {code}")
    checks.expect(exited <= 12.0, f"stop: exit after {exited:.1f} s")
    checks.expect(STOP_TOO_LONG in relay.output_since(mark), "stop: the stop-took-too-long error is not logged")
    for client in clients:
        client.transport.abort()


# --- report ---------------------------------------------------------------------------------


def mib(value) -> str:
    return f"{value / MiB:.1f}" if isinstance(value, int) else "-"


def print_report(args, report: dict, checks: Checks):
    print(f"soak: {args.duration:.0f} s, {args.churn} churning, {args.stable} stable at {args.rate}/s, "
          f"{args.stop_clients} at stop")
    print(f"memory MiB (VmRSS): idle {mib(report.get('rss_idle'))}, start {mib(report.get('rss_start'))}, "
          f"peak {mib(report.get('rss_peak'))}, end {mib(report.get('rss_end'))}")
    print(f"descriptors: idle {report.get('fds_idle', '-')}, start {report.get('fds_start', '-')}, "
          f"peak {report.get('fds_peak', '-')}, end {report.get('fds_end', '-')} "
          f"(settled in {report.get('settle_seconds', 0):.1f} s)")
    if stats := report.get("churn"):
        print(f"churn: {stats.cycles} rounds in {report['mix_seconds']:.1f} s "
              f"({stats.clean} closed, {stats.aborted} aborted), errors {stats.errors or 0}")
    for stream, counts in report.get("messages", {}).items():
        if stream == "big":
            print(f"16 MiB messages: sent {counts['sent']}, expected {counts['expected']}, whole {counts['whole']}")
        else:
            print(f"{stream} messages: sent {counts['sent']}, expected {counts['expected']}, "
                  f"delivered {counts['delivered']}, lost {counts['lost']}, out of order {counts['out_of_order']}, "
                  f"duplicated {counts['duplicated']}")
    for k, slow in enumerate(report.get("slow", [])):
        dropped = slow["dropped_after"]
        at = f"{dropped} messages ({dropped * BULK / MiB:.0f} MiB)" if dropped else "never"
        print(f"slow reader {k + 1}: dropped after {at}, lost beside it {slow['lost']}, it got "
              f"{slow['drained_mib']} MiB then {slow['ending']}{' after a 1008' if slow['close_1008'] else ''}, "
              f"{slow['seconds']} s")
    for big in report.get("big", []):
        if "sender" in big:
            print(f"16 MiB message {big['seq']} of client {big['sender']}: room quiet after {big['quiet_after']} s, "
                  f"whole at {big['whole']} clients in {big['delivered_in']} s")
    if hostile := report.get("hostile"):
        kinds = ", ".join(f"{kind} {count}" for kind, count in sorted(hostile.by_kind.items()))
        slowest = ", ".join(f"{ending} {seconds:.1f} s" for ending, seconds in sorted(hostile.slowest.items()))
        print(f"hostile clients: {sum(hostile.by_kind.values())} ({kinds}); slowest let go: {slowest or '-'}; "
              f"failures {len(hostile.failures)}")
    if (dnssd := report.get("dnssd")) and "skipped" not in dnssd:  # a skip is said at the start
        times = [r["registered_after"] for r in dnssd["restarts"]]
        print(f"DNS-SD: registered {dnssd.get('registered_after', '-')} s after the start; "
              f"{len(times)} daemon restarts, registered again after {times} s")
    print(f"relay output: {report.get('output_lines', 0)} lines, unusual {report.get('unusual_lines', [])}, "
          f"standard error {report.get('stderr_bytes', '-')} bytes")
    if stop := report.get("stop"):
        print(f"stop: {stop['clients']} clients, all closed after {stop['closed_after']:.1f} s "
              f"(codes {stop['close_codes']}), exit {stop['exit']} after {stop['exit_after']:.1f} s")
    print(f"total: {report.get('total_seconds', 0):.1f} s; worst loop lag in this process "
          f"{report.get('loop_lag', 0):.2f} s")
    for failure in checks.failures:
        print(f"FAILED: {failure}")
    print("soak: " + ("FAILED" if checks.failures else "passed"))


def json_report(args, report: dict, checks: Checks) -> dict:
    churn, hostile = report.get("churn"), report.get("hostile")
    return {
        "duration_s": args.duration,
        "clients": {"stable": args.stable, "churning": args.churn, "rate_per_s": args.rate, "at_stop": args.stop_clients},
        "messages": report.get("messages"),
        "rss_mib": {key: report.get(f"rss_{key}") and round(report[f"rss_{key}"] / MiB, 1)
                    for key in ("idle", "start", "peak", "end")},
        "fds": {key: report.get(f"fds_{key}") for key in ("idle", "start", "peak", "end")},
        "churn": churn and {"rounds": churn.cycles, "closed": churn.clean, "aborted": churn.aborted,
                            "errors": churn.errors},
        "slow_readers": report.get("slow"),
        "big_messages": report.get("big"),
        "hostile": hostile and {"by_kind": hostile.by_kind, "slowest_let_go_s": hostile.slowest,
                                "failures": hostile.failures},
        "dnssd": report.get("dnssd"),
        "output": {"lines": report.get("output_lines"), "unusual": report.get("unusual_lines"),
                   "stderr_bytes": report.get("stderr_bytes")},
        "stop": report.get("stop"),
        "loop_lag_s": round(report.get("loop_lag", 0), 2),
        "total_s": round(report.get("total_seconds", 0), 1),
        "failures": checks.failures,
        "passed": not checks.failures,
    }


async def soak(relay: Relay, args, checks: Checks, report: dict, dnssd: DnsSd | None):
    # The readiness probe's connection may still be on its way out.
    report["fds_idle"], _ = await settle(relay, timeout=10)
    report["rss_idle"] = relay.rss()
    if dnssd:
        took = await registered(relay, 1, REGISTERED_WITHIN)
        checks.expect(took is not None, f"dns-sd: not registered {REGISTERED_WITHIN:.0f} s after the relay started")
        report["dnssd"]["registered_after"] = took and round(time.monotonic() - relay.started, 1)
    gauge, lag = Gauge(relay), LoopLag()
    sampler, lagging = asyncio.create_task(gauge.run()), asyncio.create_task(lag.run())
    try:
        await mix_phase(relay, args, checks, report, lag, dnssd)
        report["loop_lag"] = lag.worst
        checks.expect(lag.worst < LoopLag.LIMIT, f"harness: this process's loop lagged {lag.worst:.1f} s; use fewer clients")
        end_fds, report["settle_seconds"] = await settle(relay, report["fds_idle"])
        report["rss_end"], report["fds_end"] = relay.rss(), end_fds
        report["rss_peak"], report["fds_peak"] = gauge.peak_rss, gauge.peak_fds
        checks.expect(end_fds == report["fds_idle"], f"settle: {end_fds} descriptors, {report['fds_idle']} idle")
        checks.expect(gauge.peak_rss < args.rss_limit * MiB, f"memory: the relay grew to {gauge.peak_rss // MiB} MiB")
        if "rss_start" in report:
            grown = report["rss_end"] - report["rss_start"]
            checks.expect(grown < args.leak_limit * MiB, f"settle: memory grew by {grown // MiB} MiB over the run")
        if dnssd:
            renames = await relay.metric("halvetra_dnssd_renames_total")
            checks.expect(renames == 0, f"dns-sd: {renames:.0f} renames, with no one else on the link")
        await stop_phase(relay, args, checks, report, report["fds_idle"])
    finally:
        sampler.cancel()
        lagging.cancel()


def interrupted(signum, frame):
    """SIGTERM as Ctrl-C: a run ended from outside (timeout(1), a cancelled CI job) still takes
    down the relay, the daemon, its bus and its namespace on its way out."""
    raise KeyboardInterrupt


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--short", action="store_true", help="the quick CI run: 20 s, 300 churning, 300 at stop")
    parser.add_argument("--duration", type=float, help="seconds of the mix (180; 20 with --short)")
    parser.add_argument("--churn", type=int, help="clients connecting and leaving (2000; 300 with --short)")
    parser.add_argument("--stable", type=int, help="clients that stay and trade messages (20; 8 with --short)")
    parser.add_argument("--rate", type=float, default=2.0, help="messages a second per stable client")
    parser.add_argument("--stop-clients", type=int, help="clients on at SIGTERM (1000; 300 with --short)")
    parser.add_argument("--fault-period", type=float,
                        help="seconds between a slow reader and a 16 MiB message, taking turns (30; 8 with --short)")
    parser.add_argument("--restart-period", type=float,
                        help="seconds between restarts of the DNS-SD daemon (60; 10 with --short)")
    parser.add_argument("--rss-limit", type=int, default=200, help="MiB the relay may reach during the mix")
    parser.add_argument("--leak-limit", type=int, default=64, help="MiB the relay may keep after the mix")
    parser.add_argument("--progress", type=float, default=30.0, help="seconds between progress lines")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--binary", default=os.environ.get("HALVETRA_BINARY", ROOT / "_build/default/halvetra"))
    parser.add_argument("--report-json", type=pathlib.Path, help="also write the report to this file, as JSON")
    parser.add_argument("--keep-output", action="store_true", help="keep the relay's output even on success")
    args = parser.parse_args()
    short = {"duration": 20.0, "churn": 300, "stable": 8, "stop_clients": 300, "fault_period": 8.0,
             "restart_period": 10.0}
    full = {"duration": 180.0, "churn": 2000, "stable": 20, "stop_clients": 1000, "fault_period": 30.0,
            "restart_period": 60.0}
    for name, value in (short if args.short else full).items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.stable < 2:
        parser.error("--stable needs at least 2")

    # Every client is a socket here and on the relay's side; the relay inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.churn + args.stable + args.stop_clients + 300
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))

    signal.signal(signal.SIGTERM, interrupted)
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="halvetra-soak-"))
    checks, report = Checks(), {}
    dnssd, relay = None, None
    began = time.monotonic()
    try:
        # Without a daemon of the soak's own, the relay gets a bus address where nothing
        # listens, so it never registers with one on the machine.
        env = {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={workdir / 'no-bus'}"}
        if reason := DnsSd.unavailable():
            report["dnssd"] = {"skipped": reason}
        else:
            try:
                dnssd = DnsSd(workdir)
                dnssd.start()
                env["DBUS_SYSTEM_BUS_ADDRESS"] = dnssd.bus_address
                report["dnssd"] = {"restarts": []}
            except (DnsSdError, ImportError, OSError, subprocess.SubprocessError) as error:
                dnssd = None
                report["dnssd"] = {"skipped": str(error)}
        if "skipped" in report["dnssd"]:
            print(f"soak: DNS-SD faults skipped: {report['dnssd']['skipped']}", flush=True)

        relay = Relay(pathlib.Path(args.binary), workdir, env)
        relay.wait_until_ready()
        asyncio.run(asyncio.wait_for(soak(relay, args, checks, report, dnssd), args.duration + 600))
    except (asyncio.TimeoutError, OSError, websockets.WebSocketException) as error:
        checks.expect(False, f"run aborted: {error!r}")
    finally:
        # Whatever happened: the relay, the daemon, its bus and its namespace are ours to end.
        if relay:
            relay.kill()
        if dnssd:
            dnssd.close()
    if relay:
        report["output_lines"], report["unusual_lines"] = unusual_output(relay)
        report["stderr_bytes"] = relay.errors.stat().st_size
        checks.expect(not report["unusual_lines"], f"output: lines the relay does not usually write: {report['unusual_lines']}")
        checks.expect(report["stderr_bytes"] == 0, f"output: {report['stderr_bytes']} bytes on standard error")
    report["total_seconds"] = time.monotonic() - began
    print_report(args, report, checks)
    if args.report_json:
        args.report_json.write_text(json.dumps(json_report(args, report, checks), indent=2) + "\n")
    if checks.failures or args.keep_output:
        print(f"relay output: {workdir / 'relay.out'}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
