"""Raw-wire helpers for the black-box suite: a buffered connection and a process's TCP sockets."""

import pathlib
import re
import socket
import struct
import time
from typing import NamedTuple

import pytest


class Connection:
    """One raw connection, with a buffer so answers can be read one at a time."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = b""

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _receive(self, deadline: float) -> bool:
        """Adds the next bytes to the buffer; False once the far side has stopped sending."""
        left = deadline - time.monotonic()
        if left <= 0:
            self._timed_out()
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except TimeoutError:
            self._timed_out()
        self.buffer += data
        return bool(data)

    def _timed_out(self):
        pytest.fail(f"timed out; received so far ({len(self.buffer)} bytes): {self.buffer[:200]!r}")

    def read(self, size: int, timeout: float = 5.0) -> bytes:
        """Exactly `size` bytes."""
        deadline = time.monotonic() + timeout
        while len(self.buffer) < size:
            if not self._receive(deadline):
                pytest.fail(f"connection ended after {self.buffer!r}, {size} bytes wanted")
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def head(self, timeout: float = 5.0) -> bytes:
        """An HTTP head, up to and including its blank line."""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buffer:
            if not self._receive(deadline):
                pytest.fail(f"connection ended inside a head: {self.buffer!r}")
        end = self.buffer.index(b"\r\n\r\n") + 4
        data, self.buffer = self.buffer[:end], self.buffer[end:]
        return data

    def response(self, head_only: bool = False, timeout: float = 5.0) -> bytes:
        """One HTTP answer, framed by its content-length (no body after HEAD)."""
        deadline = time.monotonic() + timeout
        head = self.head(timeout)
        length = re.search(rb"\r\ncontent-length: (\d+)\r\n", head, re.IGNORECASE)
        size = 0 if head_only or not length else int(length[1])
        return head + self.read(size, deadline - time.monotonic())

    def until_eof(self, timeout: float = 5.0) -> bytes:
        """Everything left until the relay shuts its sending side."""
        deadline = time.monotonic() + timeout
        while self._receive(deadline):
            pass
        rest, self.buffer = self.buffer, b""
        return rest


class TcpSocket(NamedTuple):
    ipv6: bool
    host: str
    port: int
    listening: bool


def tcp_sockets(pid: int) -> list[TcpSocket]:
    """The TCP sockets the process holds, IPv4 and IPv6, from the kernel's tables.

    The tables are those of the process's own network namespace, which may not be ours."""
    try:
        return _tcp_sockets(pid)
    except FileNotFoundError:
        return []  # the process ended while we looked: it holds nothing now


def _tcp_sockets(pid: int) -> list[TcpSocket]:
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = fd.readlink().name
        except OSError:
            continue  # closed while we looked
        if target.startswith("socket:["):
            inodes.add(target.removeprefix("socket:[").removesuffix("]"))
    found = []
    for table, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        for line in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[9] not in inodes:
                continue
            host, port = fields[1].split(":")
            # The address is printed as 32-bit words, each in host byte order.
            words = [int(host[i : i + 8], 16) for i in range(0, len(host), 8)]
            address = socket.inet_ntop(family, struct.pack(f"={len(words)}I", *words))
            listening = fields[3] == "0A"  # 0A: LISTEN
            found.append(TcpSocket(family == socket.AF_INET6, address, int(port, 16), listening))
    return found
