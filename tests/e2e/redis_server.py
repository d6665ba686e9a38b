"""A redis-server of the test's own on a loopback port, and a small RESP client for it.

No persistence, no system service: the server lives in the test's folder and
is stopped by its pid.
"""

import pathlib
import shutil
import signal
import socket
import subprocess
import time


def command(*words) -> bytes:
    """One command in RESP, as a client sends it."""
    parts = [w if isinstance(w, bytes) else str(w).encode() for w in words]
    return b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)


class Client:
    """A blocking RESP connection: enough to publish, subscribe and ping."""

    def __init__(self, port: int, password: str | None = None, timeout: float = 5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        if password is not None:
            assert self.call("AUTH", password) == b"OK"

    def close(self):
        self.sock.close()

    def call(self, *words):
        self.sock.sendall(command(*words))
        return self.reply()

    def reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            return rest if kind == b"+" else RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            size = int(rest)
            return None if size < 0 else self._exactly(size + 2)[:-2]
        if kind == b"*":
            return [self.reply() for _ in range(int(rest))]
        raise AssertionError(f"not RESP: {line!r}")

    def _line(self) -> bytes:
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _exactly(self, size: int) -> bytes:
        while len(self.buffer) < size:
            self._fill()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("redis closed the connection")
        self.buffer += chunk


class RedisServer:
    def __init__(self, folder: pathlib.Path, port: int, password: str | None = None):
        assert shutil.which("redis-server"), "redis-server is not installed (scripts/install-deps test)"
        self.folder, self.port, self.password = folder, port, password
        self.proc = None
        folder.mkdir(parents=True, exist_ok=True)

    def start(self, timeout: float = 10.0) -> "RedisServer":
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                "--save", "", "--appendonly", "no", "--dir", str(self.folder),
                "--daemonize", "no", "--logfile", str(self.folder / "redis.log")]
        if self.password is not None:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            try:
                client = self.client()
                try:
                    if client.call("PING") == b"PONG":
                        return self
                finally:
                    client.close()
            except (OSError, ConnectionError, AssertionError):
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"redis-server did not start: {self.log()}")
            time.sleep(0.02)

    def client(self) -> Client:
        return Client(self.port, self.password)

    def log(self) -> str:
        path = self.folder / "redis.log"
        return path.read_text() if path.exists() else ""

    def subscribers(self, channel: str) -> int:
        client = self.client()
        try:
            return client.call("PUBSUB", "NUMSUB", channel)[1]
        finally:
            client.close()

    def wait_for_subscribers(self, channel: str, count: int, timeout: float = 10.0):
        deadline = time.monotonic() + timeout
        while (got := self.subscribers(channel)) != count:
            assert time.monotonic() < deadline, f"{got} subscribers on {channel}, not {count}"
            time.sleep(0.05)

    def signal(self, number: int):
        self.proc.send_signal(number)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGCONT)  # a paused server cannot act on the stop
        self.proc.kill()
        self.proc.wait(10)
