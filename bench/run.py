#!/usr/bin/python3
"""Runs the relay benchmark: Halvetra and the Node `ws` baseline in turn, the
server pinned to one core and the load generator to the other, on loopback.

Usage: bench/run.py [--quick] [--runs K] [--out DIR] [--baseline COMMIT]

Writes DIR/results.jsonl (one JSON object per result), DIR/report.md and
DIR/chart.png, and prints the report. The servers' standard output goes to
files in DIR: a relay's log and trace lines are part of what it costs. For
the fan-out cases the relay also runs with its standard output a pipe that a
thread of this script reads ("halvetra-pipe", as a terminal or a log
collector reads it) and with it on /dev/null ("halvetra-devnull").

"halvetra-tls" is the same relay binary serving TLS with a certificate made
for the run in DIR/pki, against a generator that checks it as a browser would.
"halvetra-metrics" is the relay with its metrics listener on, read every
second as an open status page reads it. "halvetra-redis" is two relays that
share one meeting space through a redis-server, all three on the server's
core, with the clients spread over the two relays.

With a relay that has them, peer ids and tokens are measured too:
"halvetra-ids" is the relay with HALVETRA_PEER_IDS=on in the fan-out to 100,
"halvetra-ids-to" the same with every message for one client alone ("to");
"halvetra-ids-rooms" and "halvetra-rooms" hold the idle connections in rooms
of 100, with peer ids on and off (one room of 19,000 with peer ids on would
spend the run on presence notices); "halvetra-es256" and "halvetra-hs256"
make every idle connection's handshake carry a token, minted once per key.

"halvetra-two-cores" is the relay pinned to two cores, so that it runs two
event loops, with the generator on a third, in the fixed-rate fan-out to 1,000.

With --baseline, the relay is also built at that commit, in a git worktree in
_build/baseline with the same preset, and the figures that show a change in
the relay's own work run for both builds, alternately, round by round: the
baseline's servers are named as this build's with "-baseline" after them.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import pki  # noqa: E402  (the tests' certificates, made with the openssl command)

BUILD = ROOT / "_build" / "default"
LOAD = BUILD / "halvetra_load"
# The baseline commit's worktree; it keeps its build from run to run.
BASELINE_TREE = ROOT / "_build" / "baseline"
BASELINE_SUFFIX = "-baseline"
SERVER_CPU, GENERATOR_CPU = 0, 1
# Servers placed otherwise: their cores and the generator's. A relay pinned to
# two cores runs two event loops.
TWO_CORES = "halvetra-two-cores"
PLACES = {TWO_CORES: ({0, 1}, 2)}

# The most idle connections the per-process descriptor limit of 20,000 leaves
# room for, with a margin for the server's own files.
IDLE_CONNECTIONS = 19_000
DESCRIPTOR_MARGIN = 64

# The cases measured over TLS and with the metrics on too, beside the plain relay,
# and with peer ids: to every other member, and to one.
VARIANT_CASES = {"halvetra-tls": [(100, 300)], "halvetra-metrics": [(10, 300), (100, 300)],
                 "halvetra-ids": [(100, 300)], "halvetra-ids-to": [(100, 300)]}
# The variants whose idle connections are measured beside the plain relay's.
IDLE_VARIANTS = ("halvetra-tls", "halvetra-metrics", "halvetra-es256", "halvetra-hs256")
# Idle connections in rooms of this many, with peer ids on and off.
IDLE_ROOM_SIZE = 100
PEER_IDS = {"HALVETRA_PEER_IDS": "on"}
# What each variant sets in the relay's environment, beside TLS and the metrics.
VARIANT_ENVIRONMENT = {"halvetra-ids": PEER_IDS, "halvetra-ids-to": PEER_IDS,
                       "halvetra-ids-rooms": {**PEER_IDS, "HALVETRA_ROOMS": "on"},
                       "halvetra-rooms": {"HALVETRA_ROOMS": "on"}}
# Where the relay's standard output goes but a file, run beside it in the fan-out cases.
OUTPUT_VARIANTS = ("halvetra-pipe", "halvetra-devnull")
# Messages/s to 1,000 clients at a fixed rate, on one core and on two: 0.1M and
# 0.4M deliveries/s.
FIXED_RATES = (100, 400)
# What runs for the baseline build too: the relay with no extension on, over TLS
# and on two cores; saturation at these cases.
COMPARED = ("halvetra", "halvetra-tls", TWO_CORES)
COMPARED_SATURATION = ((10, 300), (100, 300))


def variant_of(name):
    """A server's name without the baseline's suffix: what it runs, whichever build."""
    return name.removesuffix(BASELINE_SUFFIX)


def with_baseline(names, baseline, run=0):
    """Each name with its baseline's beside it where it has one: one round. Every
    other round the baseline goes first, so that neither build always runs second."""
    round_ = []
    for name in names:
        pair = [name, name + BASELINE_SUFFIX] if baseline and name in COMPARED else [name]
        round_ += reversed(pair) if run % 2 else pair
    return round_


def place(name):
    """The cores of a server and those of the generator that loads it."""
    return PLACES.get(variant_of(name), ({SERVER_CPU}, GENERATOR_CPU))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(cpus):
    def setup():
        os.sched_setaffinity(0, cpus)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    return setup


def server_command(name, port):
    if name.startswith("halvetra"):
        build = BASELINE_TREE / "_build" / "default" if name.endswith(BASELINE_SUFFIX) else BUILD
        return [str(build / "halvetra"), "serve", "--bind", f"127.0.0.1:{port}"]
    return ["node", str(ROOT / "bench/peers/ws-relay/relay.js"), str(port)]


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Tls:
    """A local CA and a relay certificate signed by it, made once per run."""

    def __init__(self, out):
        folder = (out / "pki").resolve()
        shutil.rmtree(folder, ignore_errors=True)
        ca = pki.LocalCa(folder)
        pair = ca.server_pair("localhost", serial=1)
        self.ca = ca.certificate
        self.environment = {"HALVETRA_TLS_CERTIFICATE": str(pair.certificate),
                            "HALVETRA_TLS_PRIVATE_KEY": str(pair.key)}


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def der_signature_to_raw(der):
    """An ECDSA signature as openssl writes it (DER) in the JWS form: r and s, 32 bytes each."""
    def integer(at):
        if der[at] != 0x02:
            raise ValueError("not a DER integer")
        length = der[at + 1]
        return int.from_bytes(der[at + 2:at + 2 + length], "big"), at + 2 + length

    if der[0] != 0x30:
        raise ValueError("not a DER sequence")
    r, at = integer(2)
    s, _ = integer(at)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


class Tokens:
    """A key file of each kind the relay takes, and one token signed with each, valid
    for the run: the relay's HALVETRA_TOKEN_KEY_FILE and what the generator sends."""

    def __init__(self, out):
        folder = (out / "tokens").resolve()
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        claims = {"exp": int(time.time()) + 24 * 3600, "sub": "bench"}
        private, public = folder / "es256.key", folder / "es256.pub"
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                        "-out", str(private)], check=True, capture_output=True)
        subprocess.run(["openssl", "ec", "-in", str(private), "-pubout", "-out", str(public)],
                       check=True, capture_output=True)
        secret = folder / "hs256.secret"
        secret.write_bytes(base64url(os.urandom(48)).encode() + b"\n")
        key = secret.read_bytes().rstrip(b"\n")

        def token(algorithm, sign):
            head = base64url(json.dumps({"alg": algorithm, "typ": "JWT"}).encode())
            body = base64url(json.dumps(claims).encode())
            signed = f"{head}.{body}".encode()
            return f"{head}.{body}.{base64url(sign(signed))}"

        def es256(data):
            der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(private)],
                                 input=data, check=True, capture_output=True).stdout
            return der_signature_to_raw(der)

        self.variants = {
            "halvetra-es256": (public, token("ES256", es256)),
            "halvetra-hs256": (secret, token("HS256",
                                             lambda d: hmac.new(key, d, hashlib.sha256).digest())),
        }

    def environment(self, name):
        return {"HALVETRA_TOKEN_KEY_FILE": str(self.variants[name][0])}

    def arguments(self, name):
        return ["--token", self.variants[name][1]]


def git(*words, cwd=ROOT):
    return subprocess.run(["git", *words], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def build_baseline(commit):
    """Builds the relay at commit in its worktree with this build's preset; a worktree
    left by an earlier run is moved to the commit, and is no work to build again if it
    was built there. Returns the commit's full id."""
    try:
        wanted = git("rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}")
    except subprocess.CalledProcessError:
        sys.exit(f"bench: {commit} names no commit")
    if (BASELINE_TREE / ".git").exists():
        if git("rev-parse", "HEAD", cwd=BASELINE_TREE) != wanted:
            git("checkout", "--quiet", "--force", "--detach", wanted, cwd=BASELINE_TREE)
    else:
        # --force: a worktree git still lists whose folder was removed (make clean).
        git("worktree", "add", "--quiet", "--force", "--detach", str(BASELINE_TREE), wanted)
    print(f"bench: building the baseline, {wanted[:12]}, in {BASELINE_TREE}", flush=True)
    subprocess.run(["cmake", "--preset", "default"], cwd=BASELINE_TREE, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "halvetra"],
                   cwd=BASELINE_TREE, check=True)
    return wanted


def refuses(environment):
    """Whether the relay ends its start with exit 1 under this environment, as one
    that knows a variable does for a value it cannot take; one that does not know
    it starts, and is stopped."""
    port = free_port()
    process = subprocess.Popen(server_command("halvetra", port), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               env={**os.environ, **environment})
    deadline = time.monotonic() + 10
    while process.poll() is None and not accepting(port) and time.monotonic() < deadline:
        time.sleep(0.02)
    if process.poll() is None:
        process.terminate()
        process.wait(timeout=10)
        return False
    return process.returncode == 1


def features():
    """The variants this relay binary can run: peer ids and tokens, each when it has them."""
    found = set()
    if refuses({"HALVETRA_PEER_IDS": "bench-probe"}):
        found |= {"halvetra-ids", "halvetra-ids-to", "halvetra-ids-rooms", "halvetra-rooms"}
    if refuses({"HALVETRA_TOKEN_KEY_FILE": "/nonexistent/bench-probe"}):
        found |= {"halvetra-es256", "halvetra-hs256"}
    return found


class Scraper:
    """Reads /metrics every second until stopped, as an open status page does."""

    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}/metrics"
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(1.0):
            with urllib.request.urlopen(self.url, timeout=5) as response:
                response.read()

    def stop(self):
        self.stopped.set()
        self.thread.join()


class Server:
    """One server process on a fresh port, pinned to the server core; with tls,
    the relay serves wss:// with its certificate; "halvetra-metrics" has its
    metrics listener on and read every second. environment adds variables, and
    ready_text is a line the log must show before the server counts as up."""

    def __init__(self, name, out, tls=None, environment=None, ready_text=None):
        self.name = name
        self.port = free_port()
        log_path = out / f"{name}.log"
        self.log = open(log_path, "ab")
        log_start = self.log.tell()
        stdout = {"halvetra-pipe": subprocess.PIPE, "halvetra-devnull": subprocess.DEVNULL}.get(
            name, self.log)
        environment = {**(tls.environment if tls else {}), **(environment or {})}
        metrics_port = None
        if variant_of(name) == "halvetra-metrics":
            metrics_port = free_port()
            environment["HALVETRA_METRICS_BIND"] = f"127.0.0.1:{metrics_port}"
        self.process = subprocess.Popen(
            server_command(name, self.port),
            stdout=stdout,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            preexec_fn=pinned(place(name)[0]),
            env={**os.environ, **environment} if environment else None,
        )
        deadline = time.monotonic() + 10
        def ready():
            if not accepting(self.port) or (metrics_port and not accepting(metrics_port)):
                return False
            if ready_text is None:
                return True
            with open(log_path, "rb") as log:
                log.seek(log_start)
                return ready_text.encode() in log.read()

        self.reader = None
        if stdout is subprocess.PIPE:
            self.reader = threading.Thread(target=drain, args=(self.process.stdout,), daemon=True)
            self.reader.start()
        while not ready():
            if self.process.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"bench: {name} did not start; see {self.log.name}")
            time.sleep(0.02)
        self.scraper = Scraper(metrics_port) if metrics_port else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.scraper:
            self.scraper.stop()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.reader:
            self.reader.join()
            self.process.stdout.close()
        self.log.close()


def drain(output):
    """Reads a server's standard output as fast as it comes, until it ends."""
    while output.read1(1 << 16):
        pass


class RedisRelays:
    """A redis-server of the run's own and two relays that share a channel on it,
    all pinned to the server core. ports and pids list them for the generator."""

    def __init__(self, out):
        self.redis_port = free_port()
        self.redis = subprocess.Popen(
            ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", str(out.resolve())],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            preexec_fn=pinned({SERVER_CPU}),
        )
        deadline = time.monotonic() + 10
        while not accepting(self.redis_port):
            if self.redis.poll() is not None or time.monotonic() > deadline:
                sys.exit("bench: redis-server did not start")
            time.sleep(0.02)
        environment = {"HALVETRA_REDIS_URL": f"redis://127.0.0.1:{self.redis_port}"}
        self.relays = [Server("halvetra-redis", out, environment=environment,
                              ready_text="Backplane connected") for _ in range(2)]
        self.ports = ",".join(str(relay.port) for relay in self.relays)
        self.pids = ",".join(str(p) for p in (*(r.process.pid for r in self.relays), self.redis.pid))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for relay in self.relays:
            relay.__exit__(*exc)
        self.redis.terminate()
        self.redis.wait(timeout=10)


def generate(mode, label, run, port, *args, server_pid=None, tls=None):
    """Runs the load generator on its own core; returns its result lines."""
    command = [str(LOAD), mode, "--port", str(port), "--label", label, "--run", str(run)]
    if server_pid:
        command += ["--server-pid", str(server_pid)]
    if tls:
        command += ["--ca", str(tls.ca)]
    command += [str(a) for a in args]
    done = subprocess.run(
        command, stdout=subprocess.PIPE, text=True, preexec_fn=pinned({place(label)[1]}),
        timeout=600,
    )
    if done.returncode != 0:
        sys.exit(f"bench: {' '.join(command)} failed with {done.returncode}")
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one run of each case, fewer cases")
    parser.add_argument("--runs", type=int, default=3, help="runs of each repeated case")
    parser.add_argument("--out", type=Path, default=ROOT / "_build" / "bench")
    parser.add_argument("--baseline", metavar="COMMIT",
                        help="also build the relay at COMMIT and run it beside this build")
    args = parser.parse_args()
    if len(os.sched_getaffinity(0)) < 2:
        sys.exit("bench: needs two cores, one for the server and one for the generator")
    # The servers and the generator inherit the limit; each raises its soft limit to it.
    descriptors = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if descriptors < IDLE_CONNECTIONS + DESCRIPTOR_MARGIN:
        sys.exit(f"bench: {IDLE_CONNECTIONS} idle connections need a descriptor limit of "
                 f"{IDLE_CONNECTIONS + DESCRIPTOR_MARGIN}; the hard limit is {descriptors}")
    two_cores = (os.cpu_count() or 1) >= 3  # cores 0 and 1 for the relay, 2 for the generator
    if not two_cores:
        print("bench: fewer than three cores, so no two-core rows", flush=True)
    runs = 1 if args.quick else args.runs
    args.out.mkdir(parents=True, exist_ok=True)
    results_path = args.out / "results.jsonl"
    results_path.unlink(missing_ok=True)
    for name in with_baseline(("halvetra", *VARIANT_CASES, *IDLE_VARIANTS, *VARIANT_ENVIRONMENT,
                               TWO_CORES, "halvetra-redis", "node-ws"), True):
        (args.out / f"{name}.log").unlink(missing_ok=True)
    started = time.monotonic()
    baseline = args.baseline and build_baseline(args.baseline)
    tls = Tls(args.out)

    available = features()
    tokens = Tokens(args.out) if "halvetra-es256" in available else None
    for variant, what in (("halvetra-ids", "peer ids"), ("halvetra-es256", "tokens")):
        if variant not in available:
            print(f"bench: this relay has no {what}, so no {what} rows", flush=True)

    def environment(name):
        name = variant_of(name)
        if tokens and name in tokens.variants:
            return tokens.environment(name)
        return VARIANT_ENVIRONMENT.get(name)

    def arguments(name, clients):
        """What the generator adds for a variant."""
        name = variant_of(name)
        if tokens and name in tokens.variants:
            return tokens.arguments(name)
        if name == "halvetra-ids-to":
            return ["--to", clients - 1]
        if name in ("halvetra-ids-rooms", "halvetra-rooms"):
            return ["--room-size", IDLE_ROOM_SIZE]
        return []

    def serve(name):
        return Server(name, args.out, server_tls(name, tls), environment=environment(name))

    def record(lines):
        with open(results_path, "a", encoding="utf-8") as f:
            for line in lines:
                f.write(json.dumps(line) + "\n")
                print(f"  {summary(line)}", flush=True)

    if baseline:
        # Which builds the rows come from, for the report.
        changed = bool(git("status", "--porcelain", "--untracked-files=no"))
        record([{"server": "halvetra", "mode": "build", "commit": git("rev-parse", "HEAD"),
                 "changed": changed},
                {"server": "halvetra" + BASELINE_SUFFIX, "mode": "build", "commit": baseline,
                 "changed": False, "asked": args.baseline}])

    servers = ("halvetra", "node-ws")
    cases = [(10, 300), (100, 300), (1000, 300)]
    if not args.quick:
        cases.append((100, 2048))
    saturation = {}
    for clients, size in cases:
        variants = [name for name, vcases in VARIANT_CASES.items() if (clients, size) in vcases
                    and (name in available or not name.startswith("halvetra-ids"))]
        # Round by round, so a slow spell of the machine touches every server alike
        # rather than all the runs of one.
        compared = (clients, size) in COMPARED_SATURATION
        for run in range(runs if size == 300 else 1):
            for name in (*with_baseline(("halvetra", *variants), baseline and compared, run),
                         "node-ws"):
                print(f"{name}: saturate, {clients} clients, {size} B, run {run + 1}", flush=True)
                with serve(name) as server:
                    lines = generate(
                        "saturate", name, run, server.port,
                        "--clients", clients, "--size", size, "--duration", 1.2,
                        *arguments(name, clients),
                        server_pid=server.process.pid, tls=server_tls(name, tls),
                    )
                record(lines)
                saturation.setdefault((name, clients, size), []).extend(
                    line["saturation_rate"] for line in lines
                )

    # Where the generator, not a server, is the bound, compare the servers'
    # CPU time at one rate that both sustain: half the baseline's saturation.
    node_rate = statistics.median(saturation.get(("node-ws", 1000, 300), [0]))
    if node_rate > 0:
        for name in (*servers, *OUTPUT_VARIANTS):
            print(f"{name}: 1000 clients at {0.5 * node_rate:.0f} messages/s", flush=True)
            with Server(name, args.out) as server:
                record(generate(
                    "fanout", name, 0, server.port, "--clients", 1000,
                    "--rate", round(0.5 * node_rate, 1), "--duration", 4,
                    server_pid=server.process.pid,
                ))

    # Fixed rates below saturation, on one core and on two, round by round: the same
    # load for every build, so latency and CPU compare directly.
    for run in range(runs):
        for rate in FIXED_RATES:
            placed = ("halvetra", TWO_CORES) if two_cores else ("halvetra",)
            for name in with_baseline(placed, baseline, run):
                print(f"{name}: 1000 clients at {rate} messages/s, run {run + 1}", flush=True)
                with serve(name) as server:
                    record(generate("fanout", name, run, server.port, "--clients", 1000,
                                    "--rate", rate, "--duration", 4,
                                    server_pid=server.process.pid))

    # Latency near the relay's own limit, where the baseline cannot go: 0.8M
    # deliveries/s. Noisy, so a median of three.
    for name in ("halvetra", *OUTPUT_VARIANTS):
        for run in range(runs):
            print(f"{name}: 1000 clients at 800 messages/s, run {run + 1}", flush=True)
            with Server(name, args.out) as server:
                record(generate("fanout", name, run, server.port, "--clients", 1000,
                                "--rate", 800, "--duration", 4, server_pid=server.process.pid))

    for name in (*servers, *OUTPUT_VARIANTS):
        print(f"{name}: 2 clients at 200 messages/s", flush=True)
        with Server(name, args.out) as server:
            record(generate("fanout", name, 0, server.port, "--clients", 2, "--rate", 200,
                            "--duration", 5, server_pid=server.process.pid))

    # The hop through Redis: one client on each relay, then 100 spread over both.
    if shutil.which("redis-server"):
        print("halvetra-redis: 2 clients on two relays at 200 messages/s", flush=True)
        with RedisRelays(args.out) as pair:
            record(generate("fanout", "halvetra-redis", 0, pair.ports, "--clients", 2,
                            "--rate", 200, "--duration", 5, server_pid=pair.pids))
        for run in range(runs):
            print(f"halvetra-redis: saturate, 100 clients on two relays, run {run + 1}", flush=True)
            with RedisRelays(args.out) as pair:
                record(generate("saturate", "halvetra-redis", run, pair.ports, "--clients", 100,
                                "--size", 300, "--duration", 1.2, server_pid=pair.pids))
    else:
        print("bench: no redis-server (scripts/install-deps test), so no two-relay rows",
              flush=True)

    # The plain relay and TLS round by round, as often as the saturation cases run.
    idle = [name for run in range(runs)
            for name in with_baseline(("halvetra", "halvetra-tls"), baseline, run)]
    idle += ["node-ws", *(n for n in IDLE_VARIANTS
                          if n != "halvetra-tls" and (n in available or n in VARIANT_CASES))]
    # The few bytes peer ids add to an idle connection are within the noise of one
    # run: these two alternate, as often as the saturation cases run.
    if "halvetra-ids-rooms" in available:
        idle += ["halvetra-rooms", "halvetra-ids-rooms"] * runs
    seen = {}
    for name in idle:
        run = seen[name] = seen.get(name, -1) + 1
        print(f"{name}: {IDLE_CONNECTIONS} idle connections", flush=True)
        with serve(name) as server:
            record(generate("idle", name, run, server.port, "--clients", IDLE_CONNECTIONS,
                            "--sources", 4, *arguments(name, IDLE_CONNECTIONS),
                            server_pid=server.process.pid, tls=server_tls(name, tls)))

    for name in servers:
        print(f"{name}: exec to listening", flush=True)
        port = free_port()
        log = args.out / f"{name}.log"
        record(generate("startup", name, 0, port, "--times", 5 if args.quick else 20,
                        "--cpu", SERVER_CPU, "--log", log, "--", *server_command(name, port)))

    print(f"bench: done in {time.monotonic() - started:.0f} s; results in {results_path}\n",
          flush=True)
    subprocess.run(
        [sys.executable, str(ROOT / "bench/report.py"), str(results_path),
         "--markdown", str(args.out / "report.md"), "--chart", str(args.out / "chart.png")],
        check=True,
    )


def server_tls(name, tls):
    return tls if variant_of(name) == "halvetra-tls" else None


def summary(line):
    mode = line["mode"]
    if mode == "saturate":
        bound = " (generator-bound)" if line.get("generator_bound") else ""
        return (f"{line['deliveries_per_s']:,.0f} deliveries/s, "
                f"p99 at half rate {line['p99_at_half_us'] / 1000:.2f} ms, "
                f"generator CPU {line['generator_cpu']:.0%}{bound}")
    if mode == "fanout":
        return (f"{line['delivered']}/{line['expected']} delivered, "
                f"p99 {line['latency_us']['p99'] / 1000:.2f} ms, "
                f"server CPU {line['server_cpu_s']} s")
    if mode == "build":
        return f"{line['server']}: {line['commit']}{' with changes' if line['changed'] else ''}"
    if mode == "idle":
        return (f"{line['kib_per_connection']:.2f} KiB per connection, "
                f"{line['handshakes_per_s']:,.0f} handshakes/s, "
                f"{line['server_cpu_us_per_handshake']:.0f} µs server CPU per handshake, "
                f"generator CPU {line['handshake_generator_cpu']:.0%}")
    return f"{line['ms']:.1f} ms"


if __name__ == "__main__":
    main()
