#!/usr/bin/python3
"""Finds a Halvetra relay on the LAN by DNS-SD and prints who comes and goes.

    presence.py [--name INSTANCE] [--room ROOM] [--token-file PATH]

A client for a device without a browser (a kiosk, a media box). It browses
_quillodyne._tcp, connects to port 29200 of the host the record names, and
prints the relay's presence notices, which a relay with peer ids on
(HALVETRA_PEER_IDS=on) sends, and the type and sender of every other
message. When the connection drops it looks for the relay again, with waits
that double from 1 s up to 30 s. SIGINT or SIGTERM ends it.

Needs python3-zeroconf and python3-websockets (Debian's packages).
"""

import argparse
import asyncio
import json
import pathlib
import random
import signal
import urllib.parse

import websockets
from zeroconf import IPVersion, ServiceStateChange
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf

SERVICE_TYPE = "_quillodyne._tcp.local."
# The advertised port is a marker; the relay listens on this one of the host the record names.
RELAY_PORT = 29200
FIRST_WAIT, MAX_WAIT = 1.0, 30.0
# The relay takes messages up to this size, so it may forward them too.
MAX_MESSAGE = 16 * 1024 * 1024


def say(text: str):
    print(text, flush=True)


async def find_relay(zeroconf: AsyncZeroconf, wanted: str | None) -> tuple[str, str, str]:
    """The first relay browsed (or the one named `wanted`): its instance name, host and address."""
    loop = asyncio.get_running_loop()
    names: asyncio.Queue[str] = asyncio.Queue()

    def changed(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Removed:
            loop.call_soon_threadsafe(names.put_nowait, name)

    browser = AsyncServiceBrowser(zeroconf.zeroconf, SERVICE_TYPE, handlers=[changed])
    try:
        while True:
            name = await names.get()
            instance = name.removesuffix("." + SERVICE_TYPE)
            if wanted is not None and instance != wanted:
                continue
            info = AsyncServiceInfo(SERVICE_TYPE, name)
            if not await info.async_request(zeroconf.zeroconf, 3000):
                continue
            # The record's host has the addresses; IPv4 first, which every LAN has.
            addresses = info.parsed_addresses(IPVersion.V4Only) or info.parsed_addresses()
            if info.server and addresses:
                return instance, info.server, addresses[0]
    finally:
        await browser.async_cancel()


def relay_url(address: str, room: str | None, token: str | None) -> str:
    host = f"[{address}]" if ":" in address else address
    # quote with safe="": a blank as %20, since the relay reads "+" as a plus.
    query = [f"{name}={urllib.parse.quote(value, safe='')}" for name, value in (("room", room), ("access_token", token))
             if value]
    return f"ws://{host}:{RELAY_PORT}/" + ("?" + "&".join(query) if query else "")


def peer_text(peer: dict) -> str:
    return f"{peer['id']} ({peer['user']})" if isinstance(peer.get("user"), str) else str(peer.get("id"))


def show(message: dict, peers: dict):
    """Prints one message; the relay's notices keep `peers`, the members by id."""
    kind = message.get("type")
    if "from" in message:
        say(f"message {kind} from {message['from']}")
    elif kind == "welcome":
        here = message.get("peers") or []
        peers.update((peer["id"], peer) for peer in here)
        say(f"welcome: I am {peer_text(message)}, with {len(here)} {'peer' if len(here) == 1 else 'peers'} here")
        for peer in here:
            say(f"  here: {peer_text(peer)}")
    elif kind == "peer-joined":
        peers[message["id"]] = message
        say(f"peer-joined: {peer_text(message)}")
    elif kind == "peer-left":
        say(f"peer-left: {peer_text(peers.pop(message['id'], message))}")
    else:
        say(f"message {kind}")


async def follow(url: str):
    """One connection, its messages printed until it ends."""
    async with websockets.connect(url, open_timeout=10, max_size=MAX_MESSAGE) as relay:
        say(f"connected to {url.split('?')[0]}")  # the query may hold a token
        peers: dict = {}
        async for text in relay:
            try:
                message = json.loads(text)
            except (TypeError, ValueError):
                continue
            if isinstance(message, dict):
                show(message, peers)


async def run(arguments):
    token = pathlib.Path(arguments.token_file).read_text().strip() if arguments.token_file else None
    zeroconf = AsyncZeroconf()
    wait = FIRST_WAIT
    try:
        while True:
            instance, server, address = await find_relay(zeroconf, arguments.name)
            say(f"found relay {instance!r} on {server} ({address})")
            try:
                await follow(relay_url(address, arguments.room, token))
                say("the relay closed the connection")
                wait = FIRST_WAIT  # it was in: the waits start over
            except websockets.ConnectionClosed as error:
                say(f"lost the relay: {error}")
                wait = FIRST_WAIT
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as error:
                say(f"could not connect: {error}")
            # A new connection gets a new id; who is here comes again with its welcome.
            pause = wait / 2 + random.random() * wait / 2
            say(f"trying again in {pause:.1f} s")
            await asyncio.sleep(pause)
            wait = min(wait * 2, MAX_WAIT)
    finally:
        await zeroconf.async_close()


async def main(arguments):
    task = asyncio.current_task()
    for signum in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(signum, task.cancel)
    try:
        await run(arguments)
    except asyncio.CancelledError:
        pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Prints who comes and goes on a Halvetra relay found by DNS-SD.")
    parser.add_argument("--name", help="the relay's DNS-SD instance name (default: the first one found)")
    parser.add_argument("--room", help="the room to join, on a relay with rooms on")
    parser.add_argument("--token-file", help="a file holding the token, for a relay with tokens on")
    asyncio.run(main(parser.parse_args()))
