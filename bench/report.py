#!/usr/bin/python3
"""Turn benchmark results (JSON lines) into a Markdown report and a PNG chart.

Usage: report.py RESULTS.jsonl [--markdown OUT.md] [--chart OUT.png]

Every line is one result with "server", "mode" and "run". Repeated runs of the
same case are summarised as their median, with min-max as the spread. A server
named as another with "-baseline" after it is that server built at an earlier
commit: the two are set side by side, figure by figure. The Markdown always
goes to stdout as well.
"""

import argparse
import json
import math
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")  # Runs on machines without a display.
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, NullFormatter, ScalarFormatter  # noqa: E402

SERVERS = {"halvetra": "Halvetra", "node-ws": "Node ws"}
# The relay run another way, each compared with "halvetra" from the same file,
# not with Node: its column label and the section's title and introduction.
VARIANTS = {
    "halvetra-tls": ("TLS", "TLS", "The same relay binary serving `wss://` (TLS 1.3, ECDSA P-256 "
                     "certificate), against a generator that checks the certificate; the plain "
                     "column is the relay without TLS in the same runs."),
    "halvetra-metrics": ("metrics on", "Metrics on", "The same relay binary with its metrics "
                         "listener on and `/metrics` read every second, as an open status page "
                         "reads it; the plain column is the relay without it in the same runs."),
    "halvetra-pipe": ("stdout a pipe", "Standard output a pipe", "The same relay binary with "
                      "its standard output a pipe that a reader drains as it comes, as a "
                      "terminal or a log collector reads it; the plain column is the relay "
                      "writing to a file, in the same runs."),
    "halvetra-devnull": ("stdout /dev/null", "Standard output on /dev/null", "The same relay "
                         "binary with its standard output on /dev/null; the plain column is the "
                         "relay writing to a file, in the same runs."),
    "halvetra-redis": ("two relays", "Two relays through Redis", "Two relays that share one "
                       "meeting space through a redis-server, the three on the server's core and "
                       "their CPU summed, with the clients spread over the two relays: each "
                       "message from the sender's relay to the other goes through Redis. The "
                       "plain column is one relay with every client, in the same runs."),
    "halvetra-ids": ("peer ids", "Peer ids", "The same relay binary with `HALVETRA_PEER_IDS=on`: "
                     "every message carries its sender's id, inserted by the relay; the plain "
                     "column is the relay without peer ids, in the same runs."),
    "halvetra-ids-to": ("to one", "Directed messages", "The relay with peer ids on, every "
                        "message for one member of the room alone (`\"to\"`), against the same "
                        "relay with every message for every other member, in the same runs."),
    "halvetra-ids-rooms": ("peer ids", "Peer ids, idle", "Idle connections in rooms of 100 with "
                           "peer ids on, each having had its welcome and its room's "
                           "`peer-joined` notices, against the same rooms with peer ids off, "
                           "in the same runs."),
    "halvetra-es256": ("ES256 token", "Tokens, ES256", "Every handshake carries a token signed "
                       "with an EC P-256 key (ES256) in `access_token`; the plain column is the "
                       "relay without tokens, in the same runs."),
    "halvetra-hs256": ("HS256 token", "Tokens, HS256", "Every handshake carries a token signed "
                       "with a shared secret (HS256) in `access_token`; the plain column is the "
                       "relay without tokens, in the same runs."),
    "halvetra-two-cores": ("two cores", "Two cores", "The same relay binary pinned to two "
                           "cores, so that it runs two event loops, with the generator on a "
                           "third; the plain column is the relay on one core, in the same runs."),
}
BASELINE_SUFFIX = "-baseline"
# Variants compared with another run than the plain relay: that run's server and
# its column label. Such a base is a known server, though it has no section.
BASES = {"halvetra-ids-to": ("halvetra-ids", "to all"),
         "halvetra-ids-rooms": ("halvetra-rooms", "peer ids off")}
# Variants whose messages reach fewer members than the base's: compared per message too.
PER_MESSAGE = {"halvetra-ids-to"}
COLORS = {"halvetra": "tab:blue", "node-ws": "tab:orange"}
MARKERS = ["o", "s", "^", "D", "v"]
DASH = "—"


def load(path):
    """Returns the results grouped by mode; lines for unknown servers are dropped."""
    by_mode = defaultdict(list)
    known = {*SERVERS, *VARIANTS, *(base for base, _ in BASES.values())}
    known |= {name + BASELINE_SUFFIX for name in known}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                row = json.loads(line)
            except json.JSONDecodeError as e:
                sys.exit(f"{path}:{number}: not JSON: {e}")
            if isinstance(row, dict) and row.get("server") in known:
                by_mode[row.get("mode")].append(row)
    return by_mode


def group(rows, *keys):
    """Maps (key values..., server) to the rows of that case, one per run."""
    cases = defaultdict(list)
    for row in rows:
        cases[tuple(row.get(k) for k in keys) + (row["server"],)].append(row)
    return cases


def values(rows, key):
    """The numbers the rows hold under key, or that key gives for them if it is a function."""
    get = key if callable(key) else (lambda r: r.get(key))
    return [v for r in rows if isinstance(v := get(r), (int, float))]


def latency(percentile):
    return lambda r: (r.get("latency_us") or {}).get(percentile)


def fanout_cpu(row):
    """Server CPU seconds per million deliveries in a fixed-rate run."""
    cpu, delivered = row.get("server_cpu_s"), row.get("delivered")
    return cpu / delivered * 1e6 if isinstance(cpu, (int, float)) and delivered else None


def median(xs):
    return statistics.median(xs) if xs else None


def fmt_count(x):
    """Three significant digits with a suffix: 1.23M, 456k, 12.3k, 950."""
    if x is None:
        return DASH
    for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1, "")):
        if abs(x) >= div or div == 1:
            break
    v = x / div
    if suffix != "G" and round(v) >= 1000:
        # 999.7k would print as "1000k"; the next suffix up reads better.
        return fmt_count(1000 * div)
    if suffix == "" and v < 1:
        return f"{v:.2g}"
    if suffix == "":
        return f"{v:.0f}"
    for digits, limit in ((2, 10), (1, 100), (0, 1000)):
        text = f"{v:.{digits}f}"
        if float(text) < limit:
            return text + suffix


def fmt_spread(xs, fmt=fmt_count):
    """Median, then min-max in brackets when there is more than one run."""
    if not xs:
        return DASH
    text = fmt(median(xs))
    if len(xs) > 1:
        text += f" ({fmt(min(xs))}–{fmt(max(xs))})"
    return text


def fmt_ms(us):
    return DASH if us is None else f"{us / 1000:.2f}"


def fmt_ratio(a, b):
    return DASH if a is None or not b else f"{a / b:.2f}×"


def fmt_hundredths(x):
    return f"{x:.2f}"


def fmt_whole(x):
    return f"{x:.0f}"


def fmt_size(b):
    if b is None:
        return DASH
    return f"{b // 1024} KiB" if b >= 1024 and b % 1024 == 0 else f"{b} B"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def saturation_section(rows):
    cases = group(rows, "clients", "size")
    keys = sorted({k[:2] for k in cases}, key=lambda k: (k[0] or 0, k[1] or 0))
    body, bound_seen = [], False
    for n, size in keys:
        h, node = cases.get((n, size, "halvetra"), []), cases.get((n, size, "node-ws"), [])
        row = [str(n), fmt_size(size)]
        for runs in (h, node):
            cell = fmt_spread(values(runs, "deliveries_per_s"))
            if any(r.get("generator_bound") for r in runs):
                cell += " ¹"
                bound_seen = True
            row.append(cell)
        row.append(fmt_ratio(median(values(h, "deliveries_per_s")),
                             median(values(node, "deliveries_per_s"))))
        row += [fmt_ms(median(values(runs, "p99_at_half_us"))) for runs in (h, node)]
        row += [fmt_spread(values(runs, "server_cpu_s_per_million"), fmt_hundredths)
                for runs in (h, node)]
        body.append(row)
    header = ["clients", "message size", "Halvetra deliveries/s", "Node ws deliveries/s",
              "Halvetra ÷ Node", "Halvetra p99 at ½ sat. (ms)", "Node ws p99 at ½ sat. (ms)",
              "Halvetra CPU s / M deliveries", "Node ws CPU s / M deliveries"]
    lines = table(header, body)
    if bound_seen:
        lines += ["", "¹ The load generator was the bound in at least one run, so this figure "
                      "is a floor for the server, not its ceiling."]
    return lines


def fanout_section(rows):
    cases = group(rows, "clients", "senders", "size", "rate")
    keys = sorted({k[:4] for k in cases}, key=lambda k: tuple(v or 0 for v in k))
    body = []
    for key in keys:
        for server, name in SERVERS.items():
            runs = cases.get(key + (server,), [])
            if not runs:
                continue  # a rate only one server was run at
            cells = [fmt_spread(values(runs, latency(p)), fmt_ms) for p in ("p50", "p99", "p999")]
            delivered, expected = values(runs, "delivered"), values(runs, "expected")
            got = f"{sum(delivered)}/{sum(expected)}" if delivered and expected else DASH
            per_million = fmt_spread(values(runs, fanout_cpu), fmt_hundredths)
            generator = fmt_share(median(values(runs, "generator_cpu")))
            body.append([str(key[0]), str(key[1]), fmt_size(key[2]), fmt_count(key[3]),
                         name] + cells + [got, per_million, generator])
    header = ["clients", "senders", "message size", "rate (msg/s)", "server",
              "p50 (ms)", "p99 (ms)", "p99.9 (ms)", "delivered/expected",
              "server CPU s / M deliveries", "generator CPU"]
    return table(header, body)


def idle_section(rows):
    cases = group(rows, "clients")
    body = []
    for (n,) in sorted({k[:1] for k in cases}, key=lambda k: k[0] or 0):
        pair = cases.get((n, "halvetra"), []), cases.get((n, "node-ws"), [])
        kib, hs, cpu = ([values(runs, key) for runs in pair] for key in (
            "kib_per_connection", "handshakes_per_s", "server_cpu_us_per_handshake"))
        body.append([str(n), *(fmt_spread(k, fmt_hundredths) for k in kib),
                     fmt_ratio(median(kib[1]), median(kib[0])),
                     *(fmt_spread(h) for h in hs), fmt_ratio(median(hs[0]), median(hs[1])),
                     *(fmt_spread(c, fmt_whole) for c in cpu),
                     fmt_ratio(median(cpu[1]), median(cpu[0]))])
    header = ["connections", "Halvetra KiB/conn", "Node ws KiB/conn", "Node ÷ Halvetra",
              "Halvetra handshakes/s", "Node ws handshakes/s", "Halvetra ÷ Node",
              "Halvetra server CPU µs/handshake", "Node ws server CPU µs/handshake",
              "Node ÷ Halvetra (CPU)"]
    return table(header, body)


def fmt_share(x):
    return DASH if x is None else f"{x:.0%}"


def variant_section(by_mode, variant):
    """The relay run another way beside itself plain, with the generator's CPU
    (share of its core) beside each figure: near 100 %, the figure is the
    generator's bound, not the relay's."""
    label = VARIANTS[variant][0]
    base, base_label = BASES.get(variant, ("halvetra", "plain"))

    def runs(mode, server, **case):
        return [r for r in by_mode[mode] if r["server"] == server
                and all(r.get(k) == v for k, v in case.items())]

    body, bound_seen = [], False
    variant_sat = [r for r in by_mode["saturate"] if r["server"] == variant]
    for n, size in sorted({(r.get("clients"), r.get("size")) for r in variant_sat},
                          key=lambda k: (k[0] or 0, k[1] or 0)):
        pair = [runs("saturate", s, clients=n, size=size) for s in (variant, base)]
        cells = []
        for rs in pair:
            cell = fmt_spread(values(rs, "deliveries_per_s"))
            if any(r.get("generator_bound") for r in rs):
                cell += " ¹"
                bound_seen = True
            cells.append(cell)
        rates = [median(values(rs, "deliveries_per_s")) for rs in pair]
        generator = [fmt_share(median(values(rs, "generator_cpu"))) for rs in pair]
        body.append([f"deliveries/s at saturation, {n} clients, {fmt_size(size)}", *cells,
                     fmt_ratio(*rates), *generator])
        cpu = [median(values(rs, "server_cpu_s_per_million")) for rs in pair]
        body.append([f"server CPU s / M deliveries, {n} clients, {fmt_size(size)}",
                     *(DASH if c is None else f"{c:.2f}" for c in cpu), fmt_ratio(*cpu),
                     *generator])
        if variant in PER_MESSAGE:
            messages = [median(values(rs, "saturation_rate")) for rs in pair]
            body.append([f"messages/s at saturation, {n} clients, {fmt_size(size)}",
                         *map(fmt_count, messages), fmt_ratio(*messages), *generator])
            # CPU s per million deliveries is µs per delivery; times deliveries per message.
            per = [median([r["server_cpu_s_per_million"] * r["deliveries_per_s"] /
                           r["saturation_rate"] for r in rs
                           if r.get("server_cpu_s_per_million") and r.get("saturation_rate")])
                   for rs in pair]
            body.append([f"server CPU µs / message, {n} clients, {fmt_size(size)}",
                         *(DASH if c is None else f"{c:.2f}" for c in per), fmt_ratio(*per),
                         *generator])
    variant_fanout = [r for r in by_mode["fanout"] if r["server"] == variant]
    for n, rate in sorted({(r.get("clients"), r.get("rate")) for r in variant_fanout},
                          key=lambda k: (k[0] or 0, k[1] or 0)):
        pair = [runs("fanout", s, clients=n, rate=rate) for s in (variant, base)]
        generator = [fmt_share(median(values(rs, "generator_cpu"))) for rs in pair]
        for what, key, fmt in (("one-way latency p50 (ms)", latency("p50"), fmt_ms),
                               ("one-way latency p99 (ms)", latency("p99"), fmt_ms),
                               ("server CPU s / M deliveries", fanout_cpu, fmt_hundredths)):
            xs = [values(rs, key) for rs in pair]
            body.append([f"{what}, {n} clients at {rate:g} messages/s",
                         *(fmt_spread(x, fmt) for x in xs), fmt_ratio(*map(median, xs)),
                         *generator])
    variant_idle = [r for r in by_mode["idle"] if r["server"] == variant]
    for n in sorted({r.get("clients") for r in variant_idle}, key=lambda k: k or 0):
        pair = [runs("idle", s, clients=n) for s in (variant, base)]
        generator = [fmt_share(median(values(rs, "handshake_generator_cpu"))) for rs in pair]
        for what, key, fmt, gen in (
                ("handshakes/s", "handshakes_per_s", fmt_count, generator),
                ("server CPU µs / handshake", "server_cpu_us_per_handshake", fmt_whole, generator),
                ("KiB per idle connection", "kib_per_connection", fmt_hundredths, [DASH, DASH])):
            xs = [values(rs, key) for rs in pair]
            body.append([f"{what}, {n} connections", *(fmt_spread(x, fmt) for x in xs),
                         fmt_ratio(*map(median, xs)), *gen])
        if variant == "halvetra-ids-rooms":
            kib = [median(values(rs, "kib_per_connection")) for rs in pair]
            extra = DASH if None in kib else f"{(kib[0] - kib[1]) * 1024:.0f}"
            body.append([f"bytes more per idle connection, {n} connections", extra, DASH, DASH,
                         DASH, DASH])
    header = ["Halvetra", label, base_label, f"{label} ÷ {base_label}", f"generator CPU, {label}",
              f"generator CPU, {base_label}"]
    lines = table(header, body)
    if bound_seen:
        lines += ["", "¹ The load generator was the bound in at least one run, so this figure "
                      "is a floor for the server, not its ceiling."]
    return lines


# What the before-and-after section compares, by mode: the keys of a case, how a
# case reads, and each figure's name, its value in a run and its format.
BASELINE_FIGURES = {
    "saturate": (("clients", "size"), lambda n, size: f"{n} clients, {fmt_size(size)}", (
        ("deliveries/s at saturation", "deliveries_per_s", fmt_count),
        ("server CPU s / M deliveries", "server_cpu_s_per_million", fmt_hundredths),
        ("p99 at ½ saturation (ms)", "p99_at_half_us", fmt_ms))),
    "fanout": (("clients", "rate"), lambda n, rate: f"{n} clients at {rate:g} messages/s", (
        ("one-way latency p50 (ms)", latency("p50"), fmt_ms),
        ("one-way latency p99 (ms)", latency("p99"), fmt_ms),
        ("server CPU s / M deliveries", fanout_cpu, fmt_hundredths))),
    "idle": (("clients",), lambda n: f"{n} idle connections", (
        ("KiB per idle connection", "kib_per_connection", fmt_hundredths),
        ("server CPU µs / handshake", "server_cpu_us_per_handshake", fmt_whole),
        ("handshakes/s", "handshakes_per_s", fmt_count))),
}


def baseline_section(by_mode):
    """Every figure a baseline server has, beside the same server of this build."""
    body, bound_seen = [], False
    for mode, (keys, case_name, figures) in BASELINE_FIGURES.items():
        cases = group(by_mode[mode], *keys)
        # The plain relay first, then its variants; each by its case.
        compared = sorted((k for k in cases if k[-1].endswith(BASELINE_SUFFIX)),
                          key=lambda k: (k[-1] != "halvetra" + BASELINE_SUFFIX, k[-1],
                                         *(v or 0 for v in k[:-1])))
        for key in compared:
            server = key[-1].removesuffix(BASELINE_SUFFIX)
            pair = cases.get(key[:-1] + (server,), []), cases[key]
            where = f"{VARIANTS[server][0] if server in VARIANTS else 'plain'}, " \
                    f"{case_name(*key[:-1])}"
            for what, value, fmt in figures:
                xs = [values(runs, value) for runs in pair]
                cells = [fmt_spread(x, fmt) for x in xs]
                if value == "deliveries_per_s":
                    for i, runs in enumerate(pair):
                        if any(r.get("generator_bound") for r in runs):
                            cells[i] += " ¹"
                            bound_seen = True
                body.append([f"{what}, {where}", *cells, fmt_ratio(*map(median, xs)),
                             f"{len(pair[0])} / {len(pair[1])}"])
    lines = table(["figure", "this build", "baseline", "this ÷ baseline", "runs"], body)
    if bound_seen:
        lines += ["", "¹ The load generator was the bound in at least one run, so this figure "
                      "is a floor for the server, not its ceiling."]
    return lines


def builds_line(rows):
    """Which commits the two builds are, from the rows the bench records for them."""
    def name(server):
        row = next((r for r in rows if r["server"] == server), {})
        commit = f"`{row.get('commit', '?')[:12]}`"
        if row.get("asked") and not row["commit"].startswith(row["asked"]):
            commit = f"`{row['asked']}`, {commit}"
        return commit + (" with uncommitted changes" if row.get("changed") else "")

    return (f"This build ({name('halvetra')}) against the baseline "
            f"({name('halvetra' + BASELINE_SUFFIX)}), built with the same preset, each case run "
            "for both alternately, round by round, on the same machine. The ratio is of the "
            "medians: above 1, this build has more of the figure than the baseline.")


def startup_line(rows):
    parts = []
    for server, name in SERVERS.items():
        ms = values([r for r in rows if r["server"] == server], "ms")
        spread = f"{median(ms):.1f} ms ({min(ms):.1f}–{max(ms):.1f}, {len(ms)} starts)" \
            if ms else DASH
        parts.append(f"{name} {spread}")
    return "Startup, median over starts: " + "; ".join(parts) + "."


def markdown(by_mode, source):
    lines = ["# Relay benchmark", "", f"Results from `{source}`. Cells show the median over "
             "runs, with min–max in brackets when there was more than one run.", ""]
    if any(r["server"].endswith(BASELINE_SUFFIX) for rows in by_mode.values() for r in rows):
        lines += ["## Before and after", "", builds_line(by_mode["build"]), ""]
        lines += baseline_section(by_mode)
        lines.append("")
    sections = [("Saturation", "saturate", saturation_section),
                ("Fixed-rate fan-out", "fanout", fanout_section),
                ("Idle connections", "idle", idle_section)]
    for title, mode, section in sections:
        rows = plain_rows(by_mode[mode])
        lines += [f"## {title}", ""]
        lines += section(rows) if rows else ["No runs in this file."]
        lines.append("")
    lines += ["## Startup", "", startup_line(by_mode["startup"]), ""]
    for variant, (_, title, introduction) in VARIANTS.items():
        if any(r["server"] == variant for rows in by_mode.values() for r in rows):
            lines += [f"## {title}", "", introduction + " Generator CPU is the share of its "
                      "core it used: near 100 %, the generator was the bound.", ""]
            lines += variant_section(by_mode, variant)
            lines.append("")
    return "\n".join(lines)


def plain_rows(rows):
    """The rows the Halvetra-and-Node sections and the chart compare."""
    return [r for r in rows if r["server"] in SERVERS]


def label_log_y(ax, fmt):
    """Plain tick labels on a log y axis; over a short span, also at 2x and 5x."""
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: fmt(v)))
    low, high = ax.get_ylim()
    if high / low < 100:
        def minor(v, _):
            mantissa = round(v / 10 ** math.floor(math.log10(v) + 1e-9))
            return fmt(v) if mantissa in (2, 5) else ""
        ax.yaxis.set_minor_formatter(FuncFormatter(minor))
    else:
        ax.yaxis.set_minor_formatter(NullFormatter())


def chart(rows, path):
    """Left: deliveries/s at saturation; right: latency at half that rate. Both against N."""
    fig, (left, right) = plt.subplots(1, 2, figsize=(16, 7), dpi=100)
    cases = group(rows, "size", "clients")
    sizes = sorted({k[0] for k in cases}, key=lambda s: s or 0)
    bound = []
    for i, size in enumerate(sizes):
        for server, name in SERVERS.items():
            points = sorted((k[1], runs) for k, runs in cases.items()
                            if k[0] == size and k[2] == server and k[1])
            if not points:
                continue
            label = name if len(sizes) == 1 else f"{name}, {fmt_size(size)}"
            style = dict(color=COLORS[server], marker=MARKERS[i % len(MARKERS)])
            rates = [(n, values(runs, "deliveries_per_s"), runs) for n, runs in points]
            rates = [(n, median(r), min(r), max(r), runs) for n, r, runs in rates if r]
            if rates:
                ns, mid, low, high, _ = zip(*rates)
                err = [[m - lo for m, lo in zip(mid, low)], [hi - m for m, hi in zip(mid, high)]]
                left.errorbar(ns, mid, yerr=err, capsize=4, label=label, **style)
                bound += [(n, m) for n, m, _, _, runs in rates
                          if any(r.get("generator_bound") for r in runs)]
            for key, dash, what in (("p99_at_half_us", "-", "p99"),
                                    ("p50_at_half_us", "--", "p50")):
                ms = [(n, median(values(runs, key))) for n, runs in points]
                ms = [(n, v / 1000) for n, v in ms if v is not None]
                if ms:
                    right.plot(*zip(*ms), linestyle=dash, label=f"{label} {what}", **style)
    if bound:
        left.scatter(*zip(*bound), s=220, facecolors="none", edgecolors="black",
                     label="generator was the bound", zorder=3)
    left.set_title("Saturation throughput")
    left.set_ylabel("deliveries per second")
    right.set_title("Latency at half the saturation rate")
    right.set_ylabel("one-way latency (ms)")
    clients = sorted({k[1] for k in cases if k[1]})
    for ax, fmt in ((left, fmt_count), (right, lambda v: f"{v:g}")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("connected clients")
        if clients:
            ax.set_xticks(clients)
        ax.xaxis.set_major_formatter(ScalarFormatter())
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.grid(True, which="both", alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            label_log_y(ax, fmt)
            ax.legend()
        else:
            ax.text(0.5, 0.5, "no saturation runs", ha="center", transform=ax.transAxes)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description="Summarise relay benchmark results.")
    parser.add_argument("results", help="JSON-lines results file")
    parser.add_argument("--markdown", help="write the Markdown report here")
    parser.add_argument("--chart", help="write the PNG chart here")
    args = parser.parse_args()

    by_mode = load(args.results)
    text = markdown(by_mode, args.results)
    print(text, end="")
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as f:
            f.write(text)
    if args.chart:
        chart(plain_rows(by_mode["saturate"]), args.chart)


if __name__ == "__main__":
    main()
