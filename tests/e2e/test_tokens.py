"""HALVETRA_TOKEN_KEY_FILE: every handshake must carry a JSON Web Token signed with the key."""

import base64
import hashlib
import hmac
import json
import os
import re
import signal
import time
import urllib.parse

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

from conftest import BANNER, STAMP, free_port
from test_metrics import VARIABLE as METRICS_BIND, get, scrape, wait_for_health
from test_websocket import (
    BAD_REQUEST,
    CONNECTED,
    EMPTY_PING,
    FORBIDDEN,
    PONG,
    TEXT,
    UPGRADE_REQUIRED,
    Peer,
    accept_for,
    frame,
    handshake,
    refused,
    server_frame,
    switching,
    upgrade_request,
)

KEY_FILE = "HALVETRA_TOKEN_KEY_FILE"
AUDIENCE = "HALVETRA_TOKEN_AUDIENCE"
UNAUTHORIZED = refused(b"401", b"Unauthorized", b"www-authenticate: Bearer\r\n")
PEM = serialization.Encoding.PEM
SPKI = serialization.PublicFormat.SubjectPublicKeyInfo


def refusal_line(reason: str) -> re.Pattern:
    return re.compile(rf"{STAMP} info net\.halvetra\.application : request-id=[0-9A-F-]{{36}} "
                      rf"Token refused: {reason}")


def public_pem(private) -> bytes:
    return private.public_key().public_bytes(PEM, SPKI)


def private_pem(private) -> bytes:
    return private.private_bytes(PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())


class Keys:
    """A key of each kind the relay takes, its file, and what signs for it."""

    def __init__(self, folder):
        self.folder = folder
        self.signers = {
            "ES256": ec.generate_private_key(ec.SECP256R1()),
            "RS256": rsa.generate_private_key(public_exponent=65537, key_size=2048),
            "HS256": base64.b64encode(os.urandom(36)),  # 48 bytes of text
        }
        self.files = {}
        for algorithm, signer in self.signers.items():
            path = folder / f"{algorithm}.key"
            path.write_bytes(signer + b"\n" if algorithm == "HS256" else public_pem(signer))
            self.files[algorithm] = path

    def text(self, algorithm: str) -> bytes:
        return self.files[algorithm].read_bytes()

    def mint(self, algorithm: str, **claims) -> str:
        return jwt.encode(claims_of(**claims), self.signers[algorithm], algorithm=algorithm)


@pytest.fixture(scope="module")
def keys(tmp_path_factory) -> Keys:
    return Keys(tmp_path_factory.mktemp("token-keys"))


def claims_of(**claims) -> dict:
    """A token's claims: an hour to live and a user unless given; None leaves a claim out."""
    claims = {"exp": int(time.time()) + 3600, "sub": "ana", **claims}
    return {name: value for name, value in claims.items() if value is not None}


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hand_made(header: dict, claims: dict, sign) -> str:
    """A token built byte by byte, for what no library will sign."""
    signing_input = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
    return signing_input + "." + b64(sign(signing_input.encode()))


def hmac_with(secret: bytes):
    return lambda data: hmac.new(secret, data, hashlib.sha256).digest()


def tampered(token: str) -> str:
    """The token with another payload under the same signature."""
    header, _, signature = token.split(".")
    return ".".join([header, b64(json.dumps(claims_of(sub="mallory")).encode()), signature])


def in_query(token: str, target: str = "/") -> tuple[bytes, bytes, list[str]]:
    """A handshake's target and extra header lines, and the tokens they carry."""
    joiner = "&" if "?" in target else "?"
    return (target + joiner + "access_token=" + token).encode(), b"", [token]


def in_header(token: str, target: str = "/", scheme: str = "Bearer") -> tuple[bytes, bytes, list[str]]:
    return target.encode(), f"Authorization: {scheme} {token}\r\n".encode(), [token]


def both_places(first: str, second: str) -> tuple[bytes, bytes, list[str]]:
    return in_query(first)[0], in_header(second)[1], [first, second]


def query_twice(first: str, second: str) -> tuple[bytes, bytes, list[str]]:
    return in_query(second, "/?access_token=" + first)[0], b"", [first, second]


def percent_encoded(token: str) -> tuple[bytes, bytes, list[str]]:
    target, extra, _ = in_query(token.replace(".", "%2E").replace("-", "%2d"))
    return target, extra, [token]


BASIC = b"Authorization: Basic dXNlcjpwYXNz\r\n"


def beside_basic(token: str) -> tuple[bytes, bytes, list[str]]:
    """The token in the query, and another party's credentials in Authorization."""
    return in_query(token)[0], BASIC, [token]


def attempt(relay, target: bytes, extra: bytes) -> tuple[Peer, bytes]:
    peer = Peer(relay.connect())
    key = base64.b64encode(os.urandom(16))
    # What the relay wrote before this handshake, for the checks that follow it.
    peer.lines_before = len(relay.lines())
    peer.connected_before = relay.lines().count(CONNECTED)
    peer.send(upgrade_request(key, target, extra=extra))
    return peer, key


def assert_switched(relay, peer: Peer, key: bytes):
    connected = peer.connected_before
    assert re.fullmatch(switching(accept_for(key)), peer.head()), peer.buffer
    assert peer.read(2) == EMPTY_PING
    relay.wait_for_count(CONNECTED, connected + 1)


def assert_refused(relay, peer: Peer, reason: str):
    before = peer.lines_before
    response = peer.response()
    assert re.fullmatch(UNAUTHORIZED, response), response
    line = refusal_line(reason)
    relay.wait_until(lambda lines: any(line.fullmatch(each) for each in lines[before:]), what=line.pattern)
    # Still plain HTTP on that connection, and nothing switched.
    peer.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    peer.response()
    lines = relay.lines()
    assert sum("Token refused" in line for line in lines[before:]) == 1, lines
    assert not any("StatusError.401" in line for line in lines), lines
    assert CONNECTED not in lines[before:]


def assert_never_shown(relay, tokens):
    """No output of the relay carries a token's payload or signature, or its percent-encoded form."""
    output = "\n".join(relay.lines()) + relay._stderr_path.read_text()
    for token in tokens:
        for piece in token.split(".")[1:]:
            if len(piece) >= 8:
                assert piece[:32] not in output and urllib.parse.quote(piece)[:32] not in output


def start_with_key(start_relay, keys: Keys, algorithm: str, **env):
    return start_relay(env={KEY_FILE: str(keys.files[algorithm]), **env})


# Each case: its id, the key the relay holds, the variables beside it, a function of
# the keys giving the handshake's target, extra header lines and the tokens in them,
# and the reason it is refused for, or None when it is switched.
CASES = [
    # Each algorithm, in each place.
    ("es256-query", "ES256", {}, lambda k: in_query(k.mint("ES256")), None),
    ("es256-header", "ES256", {}, lambda k: in_header(k.mint("ES256")), None),
    ("rs256-query", "RS256", {}, lambda k: in_query(k.mint("RS256")), None),
    ("rs256-header", "RS256", {}, lambda k: in_header(k.mint("RS256")), None),
    ("hs256-query", "HS256", {}, lambda k: in_query(k.mint("HS256")), None),
    ("hs256-header", "HS256", {}, lambda k: in_header(k.mint("HS256")), None),
    ("query-percent-encoded", "ES256", {}, lambda k: percent_encoded(k.mint("ES256")), None),
    ("bearer-in-any-case", "ES256", {}, lambda k: in_header(k.mint("ES256"), scheme="bEARER"), None),
    ("basic-beside-the-query", "ES256", {}, lambda k: beside_basic(k.mint("ES256")), None),
    ("sub-of-256-bytes", "ES256", {}, lambda k: in_query(k.mint("ES256", sub="s" * 256)), None),
    ("float-exp-and-no-sub", "ES256", {}, lambda k: in_query(k.mint("ES256", exp=time.time() + 60.5, sub=None)),
     None),
    # Where the token is, wrong.
    ("missing", "ES256", {}, lambda k: (b"/?room=x", b"", []), "missing"),
    ("basic-only", "ES256", {}, lambda k: (b"/", BASIC, []), "missing"),
    ("both-places", "ES256", {}, lambda k: both_places(k.mint("ES256"), k.mint("ES256", sub="bo")), "malformed"),
    ("query-twice", "ES256", {}, lambda k: query_twice(k.mint("ES256"), k.mint("ES256", sub="bo")), "malformed"),
    ("not-a-token", "ES256", {}, lambda k: in_query("not.a.token!"), "malformed"),
    ("bad-escape", "ES256", {}, lambda k: in_query(k.mint("ES256") + "%G0"), "malformed"),
    # Claims of the wrong shape.
    ("no-exp", "ES256", {}, lambda k: in_query(k.mint("ES256", exp=None)), "malformed"),
    ("exp-a-string", "ES256", {}, lambda k: in_query(k.mint("ES256", exp=str(int(time.time()) + 3600))), "malformed"),
    ("sub-of-257-bytes", "ES256", {}, lambda k: in_query(k.mint("ES256", sub="s" * 257)), "malformed"),
    # Signatures, and the algorithm confusions.
    ("another-es256-key", "ES256", {},
     lambda k: in_query(jwt.encode(claims_of(), ec.generate_private_key(ec.SECP256R1()), algorithm="ES256")),
     "bad signature"),
    ("tampered", "ES256", {}, lambda k: in_query(tampered(k.mint("ES256"))), "bad signature"),
    ("rs256-token-es256-key", "ES256", {}, lambda k: in_query(k.mint("RS256")), "bad signature"),
    ("es256-token-hs256-key", "HS256", {}, lambda k: in_query(k.mint("ES256")), "bad signature"),
    ("none", "ES256", {}, lambda k: in_query(hand_made({"alg": "none", "typ": "JWT"}, claims_of(), lambda _: b"")),
     "bad signature"),
    ("none-hs256-key", "HS256", {},
     lambda k: in_query(hand_made({"alg": "none"}, claims_of(), lambda _: b"")), "bad signature"),
    ("hs256-with-the-es256-pem", "ES256", {},
     lambda k: in_query(hand_made({"alg": "HS256", "typ": "JWT"}, claims_of(), hmac_with(k.text("ES256")))),
     "bad signature"),
    ("hs256-with-the-rs256-pem", "RS256", {},
     lambda k: in_query(hand_made({"alg": "HS256", "typ": "JWT"}, claims_of(), hmac_with(k.text("RS256")))),
     "bad signature"),
    ("hs256-another-secret", "HS256", {},
     lambda k: in_query(jwt.encode(claims_of(), b"x" * 48, algorithm="HS256")), "bad signature"),
    # Times, with 60 s of skew.
    ("expired", "ES256", {}, lambda k: in_query(k.mint("ES256", exp=int(time.time()) - 120)), "expired"),
    ("expired-within-the-skew", "ES256", {}, lambda k: in_query(k.mint("ES256", exp=int(time.time()) - 20)), None),
    ("not-yet-valid", "ES256", {}, lambda k: in_query(k.mint("ES256", nbf=int(time.time()) + 120)), "not yet valid"),
    ("nbf-within-the-skew", "ES256", {}, lambda k: in_query(k.mint("ES256", nbf=int(time.time()) + 20)), None),
    # The audience.
    ("aud-ignored-without-audience", "ES256", {}, lambda k: in_query(k.mint("ES256", aud="elsewhere")), None),
    ("aud-string", "ES256", {AUDIENCE: "relay"}, lambda k: in_query(k.mint("ES256", aud="relay")), None),
    ("aud-array", "ES256", {AUDIENCE: "relay"}, lambda k: in_query(k.mint("ES256", aud=["x", "relay"])), None),
    ("aud-other", "ES256", {AUDIENCE: "relay"}, lambda k: in_query(k.mint("ES256", aud=["relay2"])),
     "wrong audience"),
    ("aud-missing", "ES256", {AUDIENCE: "relay"}, lambda k: in_query(k.mint("ES256")), "wrong audience"),
    # Rooms.
    ("room-ignored-with-rooms-off", "ES256", {}, lambda k: in_query(k.mint("ES256", room="a"), "/?room=b"), None),
    ("room-claim-decoded-room", "ES256", {"HALVETRA_ROOMS": "on"},
     lambda k: in_header(k.mint("ES256", room="class 4b"), "/?room=class%204b"), None),
    ("no-room-claim-any-room", "ES256", {"HALVETRA_ROOMS": "on"}, lambda k: in_query(k.mint("ES256"), "/?room=b"),
     None),
    ("room-claim-other-room", "ES256", {"HALVETRA_ROOMS": "on"},
     lambda k: in_query(k.mint("ES256", room="a"), "/?room=b"), "wrong room"),
    ("room-claim-no-room-asked", "ES256", {"HALVETRA_ROOMS": "on"},
     lambda k: in_query(k.mint("ES256", room="a")), "wrong room"),
]


@pytest.mark.parametrize("algorithm, env, make, reason",
                         [pytest.param(*case[1:], id=case[0]) for case in CASES])
def test_tokens_admit_or_refuse_with_the_reason(start_relay, keys, algorithm, env, make, reason):
    relay = start_with_key(start_relay, keys, algorithm, **env)
    target, extra, tokens = make(keys)
    peer, key = attempt(relay, target, extra)
    if reason is None:
        assert_switched(relay, peer, key)
    else:
        assert_refused(relay, peer, reason)
    assert_never_shown(relay, tokens)


def test_a_token_admits_it_does_not_keep(start_relay, keys):
    relay = start_with_key(start_relay, keys, "HS256")
    expires = int(time.time()) - 55  # five seconds left, skew included
    token = keys.mint("HS256", exp=expires)
    peers = []
    for _ in range(2):
        peer, key = attempt(relay, *in_query(token)[:2])
        assert_switched(relay, peer, key)
        peers.append(peer)
    while time.time() < expires + 60.5:
        time.sleep(0.05)
    peer, _ = attempt(relay, *in_query(token)[:2])
    assert_refused(relay, peer, "expired")
    text = b'{"type":"offer"}'
    peers[0].send(frame(TEXT, text))
    assert peers[1].frame() == server_frame(text)


@pytest.mark.parametrize(
    "request_bytes, answer",
    [
        pytest.param(handshake(versions=(b"8",)), UPGRADE_REQUIRED, id="426-first"),
        pytest.param(handshake(keys=()), BAD_REQUEST, id="400-first"),
        pytest.param(upgrade_request(extra=b"Origin: http://evil.example\r\n"), FORBIDDEN, id="origin-before-token"),
        pytest.param(upgrade_request(target=b"/?room="), BAD_REQUEST, id="room-before-token"),
        pytest.param(upgrade_request(target=b"/?room=a"), UNAUTHORIZED, id="then-the-token"),
    ],
)
def test_the_token_is_checked_last(start_relay, keys, request_bytes, answer):
    relay = start_with_key(start_relay, keys, "ES256", HALVETRA_ROOMS="on",
                           HALVETRA_ALLOWED_ORIGINS="http://kiosk.example")
    peer = Peer(relay.connect())
    peer.send(request_bytes)
    response = peer.response()
    assert re.fullmatch(answer, response), response
    if answer == UNAUTHORIZED:
        relay.wait_for_line(refusal_line("missing"))
    else:
        # The route would log a refusal of the token before this line.
        lines = relay.wait_until(lambda lines: any("StatusError.4" in line for line in lines))
        assert not any("Token refused" in line for line in lines), lines


def test_refusals_are_counted_and_no_token_reaches_the_metrics(start_relay, keys):
    port = free_port()
    relay = start_with_key(start_relay, keys, "ES256", **{METRICS_BIND: f"127.0.0.1:{port}"})
    wait_for_health(port, 200)
    good, bad = keys.mint("ES256"), keys.mint("RS256")
    peer, key = attempt(relay, *in_query(good)[:2])
    assert_switched(relay, peer, key)
    for token in (bad, "x.y.z"):
        peer, _ = attempt(relay, *in_header(token)[:2])
        assert re.fullmatch(UNAUTHORIZED, peer.response())
    samples = scrape(port)
    assert samples[("halvetra_handshakes_total", (("result", "401"),))] == 2
    assert samples[("halvetra_handshakes_total", (("result", "switched"),))] == 1
    text = get(port, "/metrics")[2]
    assert "401" in text and good.split(".")[1] not in text and bad.split(".")[2] not in text
    # Without tokens there is no such sample.
    other_port = free_port()
    start_relay(env={METRICS_BIND: f"127.0.0.1:{other_port}"})
    wait_for_health(other_port, 200)
    assert ("halvetra_handshakes_total", (("result", "401"),)) not in scrape(other_port)


def rsa_public_pkcs1(bits=2048) -> bytes:
    return rsa.generate_private_key(65537, bits).public_key().public_bytes(PEM, serialization.PublicFormat.PKCS1)


@pytest.mark.parametrize(
    "content, problem",
    [
        pytest.param(lambda: private_pem(ec.generate_private_key(ec.SECP256R1())),
                     r"a private key; the relay needs only the public one \(openssl pkey -pubout\)", id="private-key"),
        pytest.param(lambda: public_pem(ec.generate_private_key(ec.SECP256R1()))
                     + private_pem(ec.generate_private_key(ec.SECP256R1())),
                     r"a private key; .+", id="private-key-after-the-public-one"),
        pytest.param(lambda: public_pem(rsa.generate_private_key(65537, 1024)),
                     r"an RSA key of 1024 bits; RS256 needs 2048 or more", id="rsa-1024"),
        pytest.param(lambda: public_pem(ec.generate_private_key(ec.SECP384R1())),
                     r"an EC key on secp384r1; ES256 needs P-256", id="p-384"),
        pytest.param(lambda: public_pem(ed25519.Ed25519PrivateKey.generate()),
                     r"a key of type ED25519, which is neither EC P-256 nor RSA", id="ed25519"),
        pytest.param(lambda: rsa_public_pkcs1(), r"PEM, but not a PUBLIC KEY", id="rsa-public-key-pkcs1"),
        pytest.param(lambda: b"-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5IGF0IGFsbA==\n-----END PUBLIC KEY-----\n",
                     r"a PUBLIC KEY that does not parse: .+", id="bad-pem"),
        pytest.param(lambda: b"s" * 31 + b"\r\n", r"a shared secret shorter than 32 bytes; HS256 needs that many",
                     id="short-secret"),
        pytest.param(lambda: b"\n" + public_pem(ec.generate_private_key(ec.SECP256R1())),
                     r"PEM, but not at the start of the file", id="public-key-after-a-blank-line"),
        pytest.param(None, r"cannot read it: No such file or directory", id="missing-file"),
        pytest.param("folder", r"cannot read it: not a regular file", id="folder"),
    ],
)
def test_start_errors_name_the_file_and_the_reason(run_relay, tmp_path, content, problem):
    path = tmp_path / "token.key"
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content())
    result = run_relay("serve", "--bind", f"127.0.0.1:{free_port()}", env={KEY_FILE: str(path)})
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[:2] == BANNER
    assert re.fullmatch(rf"{STAMP} error net\.halvetra\.application : {KEY_FILE}: .+", lines[2]), lines
    assert re.fullmatch(rf"error main : {KEY_FILE}: {re.escape(str(path))}: {problem}", lines[-1]), lines
    assert not any("Server starting" in line for line in lines)
    if path.is_file():
        for line in path.read_bytes().splitlines():
            if len(line) > 12 and not line.startswith(b"-----"):
                assert line[:24].decode() not in result.stdout + result.stderr


@pytest.mark.parametrize(
    "env, problem",
    [
        pytest.param({AUDIENCE: "relay"}, rf"{AUDIENCE} is set but {KEY_FILE} is not: .+", id="audience-without-key"),
        pytest.param({KEY_FILE: ""}, rf"{KEY_FILE} is set but empty", id="empty-key-file"),
        pytest.param({KEY_FILE: "{key}", AUDIENCE: ""}, rf"{AUDIENCE} is set but empty", id="empty-audience"),
    ],
)
def test_start_errors_of_the_variables(run_relay, keys, env, problem):
    env = {name: value.format(key=keys.files["ES256"]) for name, value in env.items()}
    result = run_relay("serve", "--bind", f"127.0.0.1:{free_port()}", env=env)
    assert result.returncode == 1
    assert re.fullmatch(rf"error main : {problem}", result.stdout.splitlines()[-1]), result.stdout


# Any bytes make a secret, line ends inside it too; one LF or CRLF at its end is dropped.
SECRET = bytes(range(1, 33))


@pytest.mark.parametrize(
    "content, secret",
    [
        pytest.param(SECRET, SECRET, id="as-it-is"),
        pytest.param(SECRET + b"\r\n", SECRET, id="less-crlf"),
        pytest.param(SECRET[:31] + b"\n\n", SECRET[:31] + b"\n", id="less-one-lf-only"),
    ],
)
def test_a_secret_is_the_file_less_one_line_end(start_relay, tmp_path, content, secret):
    path = tmp_path / "secret"
    path.write_bytes(content)
    relay = start_relay(env={KEY_FILE: str(path)})
    relay.wait_for_line(re.compile(rf"{STAMP} notice net\.halvetra\.application : "
                                   rf"Token key: HS256 from {re.escape(str(path))}"))
    peer, key = attempt(relay, *in_header(jwt.encode(claims_of(), secret, algorithm="HS256"))[:2])
    assert_switched(relay, peer, key)


def reloaded_line(algorithm: str, path) -> re.Pattern:
    return re.compile(rf"{STAMP} notice net\.halvetra\.application : "
                      rf"Reloaded token key: {algorithm} from {re.escape(str(path))}")


def test_sighup_reloads_the_key_and_a_bad_one_keeps_the_old(start_relay, keys, tmp_path):
    live = tmp_path / "live.key"
    live.write_bytes(keys.text("ES256"))
    relay = start_relay(env={KEY_FILE: str(live)})
    old = keys.mint("ES256")
    peer, key = attempt(relay, *in_query(old)[:2])
    assert_switched(relay, peer, key)

    live.write_bytes(keys.text("RS256"))
    relay.proc.send_signal(signal.SIGHUP)
    relay.wait_for_line(reloaded_line("RS256", live))
    peer, _ = attempt(relay, *in_query(old)[:2])
    assert_refused(relay, peer, "bad signature")
    peer, key = attempt(relay, *in_query(keys.mint("RS256"))[:2])
    assert_switched(relay, peer, key)

    live.write_bytes(public_pem(rsa.generate_private_key(65537, 1024)))
    relay.proc.send_signal(signal.SIGHUP)
    relay.wait_for_line(re.compile(
        rf"{STAMP} error net\.halvetra\.application : Could not reload the token key, still using the old one: "
        rf"{KEY_FILE}: {re.escape(str(live))}: an RSA key of 1024 bits; RS256 needs 2048 or more"))
    peer, key = attempt(relay, *in_query(keys.mint("RS256"))[:2])
    assert_switched(relay, peer, key)

    live.unlink()
    relay.proc.send_signal(signal.SIGHUP)
    relay.wait_for_line(re.compile(rf".* Could not reload the token key, still using the old one: "
                                   rf"{KEY_FILE}: .+: cannot read it: No such file or directory"))
    peer, key = attempt(relay, *in_query(keys.mint("RS256"))[:2])
    assert_switched(relay, peer, key)
    assert relay.proc.poll() is None


def test_with_tokens_sighup_reloads_without_tls_and_does_not_end_the_relay(start_relay, keys):
    relay = start_with_key(start_relay, keys, "HS256")
    relay.proc.send_signal(signal.SIGHUP)
    relay.wait_for_line(reloaded_line("HS256", keys.files["HS256"]))
    peer, key = attempt(relay, *in_query(keys.mint("HS256"))[:2])
    assert_switched(relay, peer, key)
    # The fixture's stop checks that it then ends by SIGINT, with exit status 0.


def test_a_tokens_sub_names_its_peer_in_the_presence_notices(start_relay, keys):
    """With peer ids on, "user" follows "id" wherever the peer is named, escaped as JSON."""
    relay = start_with_key(start_relay, keys, "HS256", HALVETRA_PEER_IDS="on")
    user = 'ana "the\\first"\n'
    first, key = attempt(relay, *in_query(keys.mint("HS256", sub=user))[:2])
    assert_switched(relay, first, key)
    first.send(frame(PONG))
    welcome = json.loads(first.frame()[2:])
    assert list(welcome) == ["type", "id", "user", "peers"] and welcome["user"] == user
    second, key = attempt(relay, *in_query(keys.mint("HS256", sub=None))[:2])
    assert_switched(relay, second, key)
    second.send(frame(PONG))
    raw = second.frame()[2:]
    assert raw.startswith(b'{"type":"welcome","id":"') and b'"user"' not in raw.split(b'"peers"')[0]
    assert json.loads(raw)["peers"] == [{"id": welcome["id"], "user": user}]
    escaped = json.dumps(user, ensure_ascii=False, separators=(",", ":")).encode()
    assert escaped in raw  # the escapes a JSON writer makes: \" \\ \n
    assert json.loads(first.frame()[2:]) == {"type": "peer-joined", "id": json.loads(raw)["id"]}
