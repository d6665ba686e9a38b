#!/usr/bin/python3
"""Soak and fault run against the built relay, on loopback only.

Phases, in order:
  churn   clients connect and leave in a loop while stable clients trade numbered messages;
          every stable client must get every other stable client's messages, once, in order
  settle  with everyone gone, the relay's descriptors go back to where they were when idle
  slow    one client stops reading while big messages flow; it is dropped at the queue cap,
          memory stays bounded and the readers lose nothing
  stop    SIGTERM with many clients on: relaying goes on, then every connection is closed
          without a close frame and the process exits 0, all within about 12 s

Prints a short report and exits 1 if any check failed.
"""

import argparse
import asyncio
import contextlib
import json
import os
import pathlib
import random
import re
import resource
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
FRAME_LIMIT = 16384
QUEUE_CAP = 16 << 20
MiB = 1 << 20
UPGRADE = (
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)
STOP_TOO_LONG = "Could not stop HTTP server: StatusError.500: Server stop took too long."


def masked(opcode: int, payload: bytes) -> bytes:
    """A small client frame; the relay wants clients' frames masked."""
    key = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


CLOSE_FRAME = masked(0x8, struct.pack("!H", 1000))
PONG_FRAME = masked(0xA, b"")
CHURN_MESSAGE = masked(0x1, b'{"type":"churn"}')


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


class Checks:
    def __init__(self):
        self.failures: list[str] = []

    def expect(self, ok: bool, what: str):
        if not ok:
            self.failures.append(what)
        return ok


class Relay:
    """The relay as a child process, its standard output going to a file (trace lines are many)."""

    def __init__(self, binary: pathlib.Path, workdir: pathlib.Path):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.output = workdir / "relay.out"
        with self.output.open("wb") as out:
            self.proc = subprocess.Popen(
                [str(binary), "serve", "--bind", f"127.0.0.1:{self.port}"],
                cwd=workdir,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
            )
        self.url = f"ws://127.0.0.1:{self.port}/"

    def wait_until_ready(self, timeout: float = 10.0):
        # Accepting first, then the stop handlers: a signal before them would kill it outright.
        wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                status = pathlib.Path(f"/proc/{self.proc.pid}/status").read_text()
                caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status, re.M)[1], 16)
                if caught & wanted == wanted:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise SystemExit(f"relay never came up on port {self.port}; output in {self.output}")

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

    async def run(self, period: float = 0.25):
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


# --- churn ----------------------------------------------------------------------------------


class ChurnStats:
    def __init__(self):
        self.cycles = 0
        self.clean = 0
        self.aborted = 0
        self.sent = 0
        self.errors: dict[str, int] = {}

    def error(self, what: str):
        self.errors[what] = self.errors.get(what, 0) + 1


async def churn_client(port: int, rng: random.Random, stats: ChurnStats, end: float):
    """Connects, stays a moment, leaves cleanly or not; again until `end`.

    Plain sockets, not streams: while it stays, nothing watches its socket, so the messages
    the relay fans out to it cost this process nothing until it leaves.
    """
    loop = asyncio.get_running_loop()
    await asyncio.sleep(rng.uniform(0, 2))  # spread the first connects over the listen backlog
    while time.monotonic() < end:
        sock = socket.socket()
        sock.setblocking(False)
        try:
            await asyncio.wait_for(loop.sock_connect(sock, ("127.0.0.1", port)), 15)
            await asyncio.wait_for(loop.sock_sendall(sock, UPGRADE), 15)
            head = b""
            for _ in range(100):
                if b"\r\n\r\n" in head:
                    break
                chunk = await asyncio.wait_for(loop.sock_recv(sock, 4096), 15)
                if not chunk:
                    break
                head += chunk
            if not head.startswith(b"HTTP/1.1 101 "):
                stats.error(f"answered {head[:32]!r}")
                continue
            if rng.random() < 0.1:
                await loop.sock_sendall(sock, CHURN_MESSAGE)
                stats.sent += 1
            await asyncio.sleep(rng.uniform(0.05, 1.0))
            if rng.random() < 0.25:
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


class LoopLag:
    """How late this process's own loop wakes up: past a second or two, the clients here are
    too slow to answer the relay's pings in time, and a drop would be our fault, not its."""

    def __init__(self):
        self.worst = 0.0

    async def run(self, period: float = 0.1):
        while True:
            before = time.monotonic()
            await asyncio.sleep(period)
            self.worst = max(self.worst, time.monotonic() - before - period)


# --- stable clients -------------------------------------------------------------------------


class Stable:
    def __init__(self, index: int, ws):
        self.index = index
        self.ws = ws
        self.sent = 0
        self.seen: dict[int, list[int]] = {}
        self.warm = False
        self.other = 0  # messages that were neither ours nor warm-up
        self.lost: str | None = None  # how and when the connection ended, if not by us
        self.leaving = False

    def _closed(self, error: Exception):
        if not self.leaving and self.lost is None:
            self.lost = f"{error!r} at {time.strftime('%H:%M:%S')}"

    async def read(self):
        try:
            async for text in self.ws:
                message = json.loads(text)
                if message["type"] == "m":
                    self.seen.setdefault(message["from"], []).append(message["seq"])
                elif message["type"] == "warm":
                    self.warm = True
                else:
                    self.other += 1
        except websockets.ConnectionClosed as error:
            self._closed(error)

    async def send(self, end: float, rate: float, rng: random.Random):
        while time.monotonic() < end:
            try:
                await self.ws.send(compact({"type": "m", "from": self.index, "seq": self.sent}))
            except websockets.ConnectionClosed as error:
                self._closed(error)
                return
            self.sent += 1
            await asyncio.sleep(rng.uniform(0.5, 1.5) / rate)

    async def leave(self):
        self.leaving = True
        await self.ws.close()


async def connect(relay: Relay, **options):
    return await websockets.connect(relay.url, open_timeout=20, ping_interval=None, max_size=None, **options)


async def connect_many(relay: Relay, count: int, batch: int = 100) -> list:
    opened = []
    for start in range(0, count, batch):
        opened += await asyncio.gather(*(connect(relay) for _ in range(min(batch, count - start))))
    return opened


async def warm_up(stable: list[Stable], timeout: float = 15.0) -> bool:
    """Until every stable client has had a message: the 101 alone does not prove the relay
    counts a client in yet, and a message sent before that would never reach it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(s.warm for s in stable):
            return True
        await asyncio.gather(*(s.ws.send(compact({"type": "warm"})) for s in stable))
        await asyncio.sleep(0.05)
    return False


def check_delivery(stable: list[Stable]) -> dict:
    expected = delivered = missing = unordered = 0
    for receiver in stable:
        for sender in stable:
            if sender is receiver:
                continue
            got = receiver.seen.get(sender.index, [])
            expected += sender.sent
            delivered += len(got)
            missing += len(set(range(sender.sent)) - set(got))
            unordered += got != sorted(set(got))  # duplicates count here too
    return {"expected": expected, "delivered": delivered, "missing": missing, "out_of_order": unordered}


async def show_progress(relay: Relay, stats: ChurnStats, stable: list[Stable], started: float, lag, period=30.0):
    """A line now and then, so a long run shows where it is and when things went wrong."""
    while True:
        await asyncio.sleep(period)
        lost = sum(s.lost is not None for s in stable)
        print(
            f"  {time.monotonic() - started:5.0f} s: {stats.cycles} churn rounds, errors {stats.errors or 0}, "
            f"relay {relay.rss() / MiB:.1f} MiB and {relay.fds()} descriptors, stable lost {lost}, "
            f"worst loop lag here {lag.worst:.2f} s",
            flush=True,
        )


async def churn_phase(relay: Relay, args, checks: Checks, report: dict, lag: LoopLag):
    rng = random.Random(args.seed)
    stable = [Stable(i, ws) for i, ws in enumerate(await connect_many(relay, args.stable))]
    readers = [asyncio.create_task(s.read()) for s in stable]
    if not checks.expect(await warm_up(stable), "warm-up: not every stable client heard the others"):
        return
    report["rss_start"], report["fds_start"] = relay.rss(), relay.fds()

    started = time.monotonic()
    end = started + args.duration
    stats = ChurnStats()
    churners = [
        asyncio.create_task(churn_client(relay.port, random.Random(rng.random()), stats, end))
        for _ in range(args.churn)
    ]
    senders = [asyncio.create_task(s.send(end, args.rate, random.Random(rng.random()))) for s in stable]
    progress = asyncio.create_task(show_progress(relay, stats, stable, started, lag))
    try:
        await asyncio.wait_for(asyncio.gather(*senders), args.duration + 30)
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
    report["churn_seconds"] = time.monotonic() - started
    report["churn"] = stats
    checks.expect(stats.cycles > 0, "churn: no client got through a single round")
    checks.expect(not stats.errors, f"churn: errors {stats.errors}")

    # Every stable message is in once the counts add up; wait for that, bounded.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if all(
            len(r.seen.get(s.index, [])) >= s.sent for r in stable for s in stable if s is not r
        ):
            break
        await asyncio.sleep(0.1)
    delivery = check_delivery(stable)
    report["stable"] = {"clients": len(stable), "sent": sum(s.sent for s in stable), **delivery}
    checks.expect(delivery["missing"] == 0, f"stable: {delivery['missing']} messages missing")
    checks.expect(delivery["out_of_order"] == 0, f"stable: {delivery['out_of_order']} streams out of order")
    checks.expect(delivery["delivered"] == delivery["expected"], "stable: delivered differs from expected")
    for s in stable:
        checks.expect(s.lost is None, f"stable: client {s.index} was disconnected: {s.lost}")

    await asyncio.gather(*(s.leave() for s in stable))
    await asyncio.wait(readers, timeout=10)


# --- slow reader ----------------------------------------------------------------------------


def open_slow_reader(port: int) -> socket.socket:
    """Through the handshake and the first ping, with a receive window as small as it gets."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(UPGRADE)
    data = b""
    for _ in range(100):
        if b"\r\n\r\n" in data and len(data) >= data.index(b"\r\n\r\n") + 6:
            break
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("relay closed during the handshake")
        data += chunk
    else:
        raise OSError(f"no handshake and ping in {data[:200]!r}")
    sock.sendall(PONG_FRAME)  # answers the first ping; the next comes only after 10 s
    return sock


def drain(sock: socket.socket, timeout: float = 30.0) -> tuple[int, str]:
    """Reads to the end; returns the byte count and how it ended."""
    total, deadline = 0, time.monotonic() + timeout
    try:
        for _ in range(100_000):  # far more reads than the few MiB the kernel can hold
            if time.monotonic() >= deadline:
                break
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            chunk = sock.recv(65536)
            if not chunk:
                return total, "eof"
            total += len(chunk)
        return total, "still open"
    except ConnectionResetError:
        return total, "reset"
    except TimeoutError:
        return total, "still open"


async def slow_reader_phase(relay: Relay, args, checks: Checks, report: dict, idle_fds: int):
    size = 256 * 1024
    most = 200  # 50 MiB: past the cap and every kernel buffer on the way
    messages = [compact({"type": "bulk", "k": k, "pad": "x" * (size - 40)}) for k in range(most)]
    gauge = Gauge(relay)
    started = time.monotonic()
    slow = await asyncio.to_thread(open_slow_reader, relay.port)
    try:
        sender, *listeners = await connect_many(relay, 3)
        held, _ = await settle(relay, idle_fds + 4, timeout=10)
        checks.expect(held == idle_fds + 4, f"slow: relay holds {held - idle_fds} connections, not 4")
        dropped_after, lost = None, 0
        for k, text in enumerate(messages):
            await sender.send(text[i : i + FRAME_LIMIT] for i in range(0, len(text), FRAME_LIMIT))
            for listener in listeners:
                try:
                    lost += await asyncio.wait_for(listener.recv(), 20) != text
                except (asyncio.TimeoutError, websockets.ConnectionClosed):
                    lost += 1
            gauge.sample()
            # Lock-step: the slow client can have queued no more than what was sent so far.
            if dropped_after is None and relay.fds() == idle_fds + 3:
                dropped_after = k + 1
            if dropped_after is not None and k + 1 >= dropped_after + 3:
                break
        sent = k + 1
        await asyncio.gather(sender.close(), *(listener.close() for listener in listeners))
        drained, ending = await asyncio.to_thread(drain, slow)
    finally:
        slow.close()
    report["slow"] = {
        "dropped_after": dropped_after,
        "sent": sent,
        "size": size,
        "peak_rss": gauge.peak_rss,
        "lost": lost,
        "drained": drained,
        "ending": ending,
        "seconds": time.monotonic() - started,
    }
    if checks.expect(dropped_after is not None, f"slow: not dropped after {sent * size // MiB} MiB"):
        checks.expect(dropped_after * (size + 10) > QUEUE_CAP, f"slow: dropped after only {dropped_after} messages")
    checks.expect(gauge.peak_rss < args.slow_rss_limit * MiB, f"slow: relay grew to {gauge.peak_rss // MiB} MiB")
    checks.expect(lost == 0, f"slow: the readers lost {lost} messages")
    checks.expect(ending in ("eof", "reset"), f"slow: the dropped client's connection is {ending}")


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
          f"peak {mib(report.get('rss_peak'))}, after {mib(report.get('rss_after'))}")
    print(f"descriptors: idle {report.get('fds_idle', '-')}, start {report.get('fds_start', '-')}, "
          f"peak {report.get('fds_peak', '-')}, after {report.get('fds_after', '-')} "
          f"(settled in {report.get('settle_seconds', 0):.1f} s)")
    if stats := report.get("churn"):
        print(f"churn: {stats.cycles} rounds in {report['churn_seconds']:.1f} s "
              f"({stats.clean} closed, {stats.aborted} aborted, {stats.sent} messages), errors {stats.errors or 0}")
    if stable := report.get("stable"):
        print(f"stable messages: sent {stable['sent']}, expected {stable['expected']}, "
              f"delivered {stable['delivered']}, missing {stable['missing']}, out of order {stable['out_of_order']}")
    if slow := report.get("slow"):
        dropped = slow["dropped_after"]
        at = f"{dropped} messages ({dropped * slow['size'] / MiB:.0f} MiB)" if dropped else "never"
        print(f"slow reader: dropped after {at}, {slow['sent']} sent, peak RSS {mib(slow['peak_rss'])} MiB, "
              f"lost by the others {slow['lost']}, it got {slow['drained'] / MiB:.1f} MiB then {slow['ending']}, "
              f"{slow['seconds']:.1f} s")
    if stop := report.get("stop"):
        print(f"stop: {stop['clients']} clients, all closed after {stop['closed_after']:.1f} s "
              f"(codes {stop['close_codes']}), exit {stop['exit']} after {stop['exit_after']:.1f} s")
    print(f"total: {report.get('total_seconds', 0):.1f} s; worst loop lag in this process "
          f"{report.get('loop_lag', 0):.2f} s")
    for failure in checks.failures:
        print(f"FAILED: {failure}")
    print("soak: " + ("FAILED" if checks.failures else "passed"))


async def soak(relay: Relay, args, checks: Checks, report: dict):
    # The readiness probe's connection may still be on its way out.
    report["fds_idle"], _ = await settle(relay, timeout=10)
    report["rss_idle"] = relay.rss()
    gauge, lag = Gauge(relay), LoopLag()
    sampler, lagging = asyncio.create_task(gauge.run()), asyncio.create_task(lag.run())
    try:
        await churn_phase(relay, args, checks, report, lag)
        report["loop_lag"] = lag.worst
        checks.expect(lag.worst < 2.0, f"harness: this process's loop lagged {lag.worst:.1f} s; use fewer clients")
        after_fds, report["settle_seconds"] = await settle(relay, report["fds_idle"])
        report["rss_after"], report["fds_after"] = relay.rss(), after_fds
        report["rss_peak"], report["fds_peak"] = gauge.peak_rss, gauge.peak_fds
        checks.expect(after_fds == report["fds_idle"], f"settle: {after_fds} descriptors, {report['fds_idle']} idle")
        if "rss_start" in report:
            grown = report["rss_after"] - report["rss_start"]
            checks.expect(grown < args.leak_limit * MiB, f"settle: memory grew by {grown // MiB} MiB over the run")
        await slow_reader_phase(relay, args, checks, report, after_fds)
        await settle(relay, report["fds_idle"], timeout=15)
        await stop_phase(relay, args, checks, report, report["fds_idle"])
    finally:
        sampler.cancel()
        lagging.cancel()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--short", action="store_true", help="the quick CI run: 20 s, 300 churning, 300 at stop")
    parser.add_argument("--duration", type=float, help="seconds of churn (180; 20 with --short)")
    parser.add_argument("--churn", type=int, help="clients connecting and leaving (2000; 300 with --short)")
    parser.add_argument("--stable", type=int, help="clients that stay and trade messages (20; 8 with --short)")
    parser.add_argument("--rate", type=float, default=2.0, help="messages a second per stable client")
    parser.add_argument("--stop-clients", type=int, help="clients on at SIGTERM (1000; 300 with --short)")
    parser.add_argument("--slow-rss-limit", type=int, default=200, help="MiB the relay may reach in the slow phase")
    parser.add_argument("--leak-limit", type=int, default=64, help="MiB the relay may keep after the churn")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--binary", default=os.environ.get("HALVETRA_BINARY", ROOT / "_build/default/halvetra"))
    parser.add_argument("--keep-output", action="store_true", help="keep the relay's output even on success")
    args = parser.parse_args()
    short = {"duration": 20.0, "churn": 300, "stable": 8, "stop_clients": 300}
    full = {"duration": 180.0, "churn": 2000, "stable": 20, "stop_clients": 1000}
    for name, value in (short if args.short else full).items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.stable < 2:
        parser.error("--stable needs at least 2")

    # Every client is a socket here and on the relay's side; the relay inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.churn + args.stable + args.stop_clients + 200
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="halvetra-soak-"))
    relay = Relay(pathlib.Path(args.binary), workdir)
    checks, report = Checks(), {}
    began = time.monotonic()
    try:
        relay.wait_until_ready()
        asyncio.run(asyncio.wait_for(soak(relay, args, checks, report), args.duration + 600))
    except (asyncio.TimeoutError, OSError, websockets.WebSocketException) as error:
        checks.expect(False, f"run aborted: {error!r}")
    finally:
        relay.kill()
    report["total_seconds"] = time.monotonic() - began
    print_report(args, report, checks)
    if checks.failures or args.keep_output:
        print(f"relay output: {relay.output}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
