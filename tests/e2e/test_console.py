"""What the relay writes to standard output around its log."""

import re

import pytest

import wire
from test_http import request_logs
from test_websocket import TEXT, frame, open_peer, server_frame

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} (\w+) (\S+) : (.*)$")


def warnings(lines):
    return [(m[1], m[2], m[3]) for m in map(LOG_LINE.match, lines) if m and m[1] == "warning"]


def test_started_outside_the_build_folder_it_warns_of_nothing(start_relay):
    lines = start_relay().stop()
    assert lines[0] == "launchHalvetra"
    assert warnings(lines) == []


def test_started_inside_the_build_folder_it_says_why(start_relay, tmp_path):
    inside = tmp_path / "_build" / "default"
    inside.mkdir(parents=True)
    lines = start_relay(cwd=inside).stop()
    assert warnings(lines) == [
        (
            "warning",
            "net.halvetra.directory-config",
            f"No custom working directory set for this scheme, using {inside}",
        )
    ]


# --- text from outside ---------------------------------------------------------------------

# A control character anywhere in the output: what could end a line early or drive a terminal.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def assert_no_control_characters(lines):
    assert [line for line in lines if CONTROL.search(line)] == []


@pytest.mark.parametrize(
    "target, shown",
    [
        pytest.param(b"/a%0Aerror%20main%20:%20bind:%20forged", r"/a\x0Aerror main : bind: forged", id="line-feed"),
        pytest.param(b"/%1B]0;owned%07%1B[2J%1B[31mred", r"/\x1B]0;owned\x07\x1B[2J\x1B[31mred", id="escape"),
        pytest.param(b"/nul%00kept", r"/nul\x00kept", id="nul"),
        pytest.param(b"/next%C2%85line", r"/next\x85line", id="u0085"),
        pytest.param(b"/raw\x85byte", r"/raw\x85byte", id="byte-outside-utf-8"),
    ],
)
def test_a_request_path_is_logged_on_one_line_with_its_control_characters_escaped(relay, target, shown):
    client = wire.Connection(relay.connect())
    client.send(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert client.response().startswith(b"HTTP/1.1 404 Not Found\r\n")

    lines = relay.stop()
    assert [(m["method"], m["path"]) for m in request_logs(lines)] == [("GET", shown)]
    assert not [line for line in lines if "forged" in line and "request-id=" not in line]
    assert_no_control_characters(lines)


@pytest.mark.parametrize(
    "type_json, shown",
    [
        pytest.param(rb'"a\nwebsocket connected\nTYPE answer\nSEND TO SOCKET"',
                     r"a\x0Awebsocket connected\x0ATYPE answer\x0ASEND TO SOCKET", id="line-feed"),
        pytest.param(rb'"\u001b]0;owned\u0007\u001b[2J\u001b[31mred"', r"\x1B]0;owned\x07\x1B[2J\x1B[31mred",
                     id="escape"),
        pytest.param('"next\u0085line, caf\u00e9"'.encode(), "next\\x85line, caf\u00e9", id="u0085"),
        pytest.param(rb'"nul\u0000kept\r"', r"nul\x00kept\x0D", id="nul"),
    ],
)
def test_a_type_is_traced_on_one_line_with_its_control_characters_escaped(relay, type_json, shown):
    sender, other = open_peer(relay), open_peer(relay)
    text = b'{"type":' + type_json + b',"n":1}'
    sender.send(frame(TEXT, text))
    assert other.frame() == server_frame(text)  # forwarded as it came

    lines = relay.wait_for_count("SEND TO SOCKET", 1)
    assert lines.count("TYPE " + shown) == 1
    assert [line for line in lines if line.startswith("TYPE ")] == ["TYPE " + shown]
    assert lines.count("websocket connected") == 2
    assert lines.count("SEND TO SOCKET") == 1
    assert_no_control_characters(lines)


@pytest.mark.parametrize(
    "args, env, shown",
    [
        pytest.param(["serv\x1b[2J\nerror main : forged"], {}, r"Unknown command `serv\x1B[2J\x0Aerror main : forged`",
                     id="command-word"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"], {"HALVETRA_ROOMS": "on\nerror main : forged"},
                     r'HALVETRA_ROOMS: "on\x0Aerror main : forged" is neither on nor off', id="variable"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"],
                     {"HALVETRA_TLS_CERTIFICATE": "/no/such\nerror main : forged\u0085.pem",
                      "HALVETRA_TLS_PRIVATE_KEY": "/no/such.key"},
                     r"HALVETRA_TLS_CERTIFICATE: /no/such\x0Aerror main : forged\x85.pem ", id="file-path"),
        pytest.param(["serve", "--unix-socket", "/no/such\ndir/relay.sock"], {},
                     r"bind /no/such\x0Adir/relay.sock: No such file", id="socket-path"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"], {"HALVETRA_ALLOWED_ORIGINS": "https://a\x1b[2J.example/"},
                     r'"https://a\x1B[2J.example/" is not an origin', id="origins"),
        pytest.param(["serve", "--bind", "127.0.0.1:0"], {"HALVETRA_METRICS_BIND": "127.0.0.1\r:x"},
                     r'not "127.0.0.1\x0D:x"', id="metrics-bind"),
    ],
)
def test_words_and_paths_from_outside_stay_on_the_error_lines(run_relay, args, env, shown):
    done = run_relay(*args, env=env, timeout=10)
    assert done.returncode == 1
    lines = done.stdout.split("\n")
    last = [line for line in lines if line.startswith("error main : ")]
    assert len(last) == 1 and shown in last[0], lines
    assert len([line for line in lines if shown in line]) == 2, lines  # the log's line and the last one
    assert_no_control_characters(lines)


def test_the_program_path_in_the_help_is_escaped(run_relay):
    done = run_relay("--help", argv0="odd\x1b[2J\nname", timeout=10)
    assert done.returncode == 0
    lines = done.stdout.split("\n")
    assert r"Usage: odd\x1B[2J\x0Aname <command>" in lines
    assert_no_control_characters(lines)
