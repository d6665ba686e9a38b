"""Running out of descriptors: the relay pauses accepting, says so once, and serves on."""

import pathlib
import re
import shutil
import socket
import time

import pytest
import wire

from conftest import STAMP

OUT_OF_DESCRIPTORS = re.compile(
    rf"{STAMP} error net\.halvetra\.application : accept: Too many open files \(errno: 24\)"
)


def answered(conn: wire.Connection) -> bool:
    conn.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    return conn.response().startswith(b"HTTP/1.1 404 Not Found\r\n")


@pytest.mark.skipif(not shutil.which("prlimit"), reason="needs prlimit to lower the relay's limit")
def test_out_of_descriptors_pauses_accepting_and_serves_on(start_relay, relay_binary):
    # The undefined-behaviour sanitizer opens a pipe to read a vtable the first
    # time it checks a type, and out of descriptors it reports every such
    # check as a fault: what this takes away is what the sanitizer needs.
    if b"__ubsan_handle_dynamic_type_cache_miss" in pathlib.Path(relay_binary).read_bytes():
        pytest.skip("the sanitizer's own checks need the descriptors this test uses up")
    # A hard limit of 64 leaves room for a few dozen connections beside the
    # relay's own descriptors; the rest wait in the listen backlog.
    relay = start_relay(launcher=("prlimit", "--nofile=64:64", "--"))
    conns = [wire.Connection(relay.connect()) for _ in range(90)]
    relay.wait_for_line(OUT_OF_DESCRIPTORS)

    # Connections it holds are still served.
    assert answered(conns[0])

    # Once descriptors free up, those that waited are taken and served.
    for conn in conns[1:-1]:
        conn.sock.close()
    assert answered(conns[-1])

    # Said once per shortage, not once per try: each descriptor closed above let
    # one waiting connection in and ran the relay short again, however fast it
    # accepted meanwhile, and all of that is the one shortage.
    time.sleep(0.3)  # several retry rounds of 100 ms
    assert sum(bool(OUT_OF_DESCRIPTORS.fullmatch(line)) for line in relay.lines()) == 1
