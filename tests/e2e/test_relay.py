"""What the relay passes on between WebSocket clients, and what it writes while doing so."""

import asyncio
import contextlib
import json
import re
import signal
import time

import pytest
import websockets

from conftest import STAMP

CONNECTED = "websocket connected"
SENT = "SEND TO SOCKET"
FENCE = '{"type":"fence"}'
STOP_TOO_LONG = re.compile(
    rf"{STAMP} error net\.halvetra\.application : "
    r"Could not stop HTTP server: StatusError\.500: Server stop took too long\."
)


async def in_thread(call, *args):
    # The relay's output is waited for on a thread, so the clients' loop keeps running meanwhile.
    return await asyncio.to_thread(call, *args)


@contextlib.asynccontextmanager
async def clients(relay, count: int):
    """`count` clients the relay has counted in; closed cleanly on the way out."""
    before = relay.lines().count(CONNECTED)
    opened = await asyncio.gather(*(websockets.connect(relay.url, open_timeout=10) for _ in range(count)))
    try:
        await in_thread(relay.wait_for_count, CONNECTED, before + count, 10)
        yield opened
    finally:
        await asyncio.gather(*(client.close() for client in opened))


async def receive(client, timeout: float = 5.0):
    return await asyncio.wait_for(client.recv(), timeout)


def run(coroutine, timeout: float = 30.0):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


@pytest.mark.parametrize(
    "text, trace",
    [
        pytest.param('{"type":"offer","sdp":"v=0\\r\\n"}', ["TYPE offer"], id="plain"),
        pytest.param(
            ' \r\n\t{ "sdp" : [1, {"type": "nested"}] ,\n  "type"\t:  "answer" }\n ',
            ["TYPE answer"],
            id="odd-whitespace-and-order-nested-type-ignored",
        ),
        pytest.param('{"type":"first","type":"second"}', ["TYPE first"], id="first-type-member-counts"),
        pytest.param('{"type":"café ☕ 𝄞","note":"über"}', ["TYPE café ☕ 𝄞"], id="unicode"),
        pytest.param(
            '{"type":"\\u00e9\\ud834\\udd1e \\"q\\" \\\\ \\/"}', ['TYPE é𝄞 "q" \\ /'], id="escapes-decoded"
        ),
        pytest.param('{"type":"two\\nlines"}', ["TYPE two\\x0Alines"], id="escaped-newline-stays-one-line"),
        pytest.param('{"type":""}', ["TYPE "], id="empty-type"),
        pytest.param('{"type":"n","v":123456789012345678901234567890}', ["TYPE n"], id="big-integer"),
    ],
)
def test_object_with_a_string_type_goes_as_is_to_every_other_client(relay, text, trace):
    async def scenario():
        async with clients(relay, 3) as (sender, first, second):
            mark = len(relay.lines())
            await sender.send(text)
            assert [await receive(first), await receive(second)] == [text, text]

            # The sender's own copy would come before the fence.
            await first.send(FENCE)
            assert [await receive(sender), await receive(second)] == [FENCE, FENCE]
            expected = [*trace, SENT, SENT, "TYPE fence", SENT, SENT]
            lines = await in_thread(relay.wait_until, lambda lines: len(lines) >= mark + len(expected))
            assert lines[mark:] == expected

    run(scenario())


@pytest.mark.parametrize(
    "message, trace",
    [
        pytest.param('[{"type":"x"}]', [], id="array"),
        pytest.param("{}", [], id="empty-object"),
        pytest.param('{"type":5}', [], id="number-type"),
        pytest.param('{"type":null}', [], id="null-type"),
        pytest.param('{"type":{"type":"x"}}', [], id="object-type"),
        pytest.param('{"Type":"x"}', [], id="other-case"),
        pytest.param('{"data":{"type":"x"}}', [], id="nested-only"),
        pytest.param('"str"', ["JSON text did not start with an array or an object"], id="string"),
        pytest.param("5", ["JSON text did not start with an array or an object"], id="number"),
        pytest.param("nope", ["Problem while parsing an atom starting with the letter 'n'"], id="not-json"),
        pytest.param("", ["Empty: no JSON found"], id="empty"),
        pytest.param(b'{"type":"binary"}', [], id="binary"),
    ],
)
def test_message_without_a_string_type_is_not_forwarded_and_the_sender_stays(relay, message, trace):
    async def scenario():
        async with clients(relay, 2) as (sender, listener):
            mark = len(relay.lines())
            await sender.send(message)
            await sender.send(FENCE)
            assert await receive(listener) == FENCE
            expected = [*trace, "TYPE fence", SENT]
            lines = await in_thread(relay.wait_until, lambda lines: len(lines) >= mark + len(expected))
            assert lines[mark:] == expected

    run(scenario())


def test_closed_client_is_sent_nothing_more(relay):
    async def scenario():
        async with clients(relay, 3) as (sender, listener, leaver):
            await leaver.close(4001)
            assert leaver.close_code == 4001
            await in_thread(relay.wait_for_connections, 2)

            mark = len(relay.lines())
            await sender.send('{"type":"after"}')
            assert await receive(listener) == '{"type":"after"}'
            lines = await in_thread(relay.wait_until, lambda lines: len(lines) >= mark + 2)
            assert lines[mark:] == ["TYPE after", SENT]

    run(scenario())


def test_200_clients_each_get_every_other_clients_messages_once_in_order(relay):
    count, per_client = 200, 3

    async def scenario():
        async with clients(relay, count) as everyone:
            mark = len(relay.lines())

            async def take_part(me: int, client):
                for seq in range(per_client):
                    await client.send(json.dumps({"type": "m", "from": me, "seq": seq}, separators=(",", ":")))
                seen: dict[int, list[int]] = {}
                for _ in range((count - 1) * per_client):
                    message = json.loads(await client.recv())
                    seen.setdefault(message["from"], []).append(message["seq"])
                return seen

            results = await asyncio.gather(*(take_part(me, client) for me, client in enumerate(everyone)))
            for me, seen in enumerate(results):
                assert seen == {other: list(range(per_client)) for other in range(count) if other != me}, me

            # A duplicate arriving late would come before the fence.
            await everyone[0].send(FENCE)
            fences = await asyncio.gather(*(client.recv() for client in everyone[1:]))
            assert set(fences) == {FENCE}
            return mark

    mark = run(scenario(), timeout=60)
    sent = count * per_client + 1
    lines = relay.wait_until(lambda lines: len(lines) >= mark + sent * count)[mark:]
    assert len(lines) == sent * count
    assert (lines.count("TYPE m"), lines.count(SENT)) == (sent - 1, sent * (count - 1))


@pytest.mark.slow
def test_stop_relays_on_for_10_s_then_drops_every_client_without_a_close(relay):
    async def scenario():
        async with clients(relay, 2) as (first, second):
            mark = len(relay.lines())
            relay.proc.send_signal(signal.SIGTERM)
            stopped = time.monotonic()
            await in_thread(relay.wait_until, lambda lines: "" in lines[mark:])

            await first.send('{"type":"during-stop"}')
            assert await receive(second) == '{"type":"during-stop"}'

            for client in (first, second):
                with pytest.raises(websockets.ConnectionClosedError):
                    await receive(client, timeout=15)
                assert client.close_code == 1006  # no close frame came
            waited = time.monotonic() - stopped
            assert 9 <= waited <= 12, f"dropped after {waited:.1f} s"
            return mark

    mark = run(scenario())
    lines = relay.stop()[mark:]  # exit status 0 is checked there
    assert lines[:-1] == ["", "TYPE during-stop", SENT]
    assert STOP_TOO_LONG.fullmatch(lines[-1]), lines
