#!/usr/bin/env python3
"""Turns the raw lines of bench/load.sh into Markdown tables: the daemon's
figures beside the reference servers', as ratios taken within each round and
then the median over the rounds, and the targets with pass or fail.

    report.py RESULTS_FILE...

Every raw line is a kind followed by key=value fields. Several runs of
bench/load.sh (several files, or files put together) are read as more rounds: ratios still pair
figures of the same round; idle and memory figures are the median over the
runs. Reports only: the exit status does not depend on any figure.
"""
import statistics
import sys
from collections import defaultdict

CONNECTIONS = (1, 8, 64)
# Shapes of as many keep-alive clients as the daemon handles requests at once
# per endpoint (128), and more (clientOS only).
BEYOND_CAP = (128, 256, 1024)
WRK = {1: "1/1", 8: "2/8", 64: "8/64"}


def parse(paths):
    records = defaultdict(list)
    heads = defaultdict(list)
    run = -1
    for path in paths:
        first = True
        for line in open(path, encoding="utf-8", errors="replace"):
            # Each run of bench/load.sh begins with a "run" line; a file is at
            # least one run.
            marker = line.startswith("run ")
            if first or marker:
                run += 1
            first = False
            if not marker:
                parse_line(line, run, records, heads)
    return records, heads, run + 1


def parse_line(line, run, records, heads):
    kind, _, rest = line.rstrip("\n").partition(" ")
    if kind == "head":
        server, _, text = rest.partition(" ")
        if run == 0:
            heads[server].append(text)
        return
    fields = {"run": run}
    for item in rest.split():
        key, sep, value = item.partition("=")
        if sep:
            try:
                fields[key] = int(value)
            except ValueError:
                fields[key] = value
    if "round" in fields:
        fields["round"] = (run, fields["round"])
    records[kind].append(fields)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio_of(a, b):
    return None if a is None or not b else a / b


def fmt(value, digits=2):
    if value is None:
        return "–"
    if isinstance(value, float) and digits == 0:
        return f"{value:,.0f}"
    if isinstance(value, int):
        return f"{value:,}"
    return f"{value:,.{digits}f}"


def verdict(ok):
    return "–" if ok is None else ("pass" if ok else "FAIL")


class Load:
    """The load cases by (method, server, connections, round)."""

    def __init__(self, records):
        self.cases = {}
        self.rounds = sorted({r["round"] for r in records})
        for r in records:
            seconds = r["duration_us"] / 1e6
            requests = r["requests"]
            r["rps"] = requests / seconds if seconds > 0 else None
            r["cpu_us"] = (r["cpu_ticks"] / r["hz"] * 1e6 / requests) if requests else None
            if "standin_ticks" in r:
                r["standin_cpu_us"] = (r["standin_ticks"] / r["hz"] * 1e6 / requests
                                       if requests else None)
                r["standin_busy"] = r["standin_busiest_ticks"] / (r["hz"] * r["seconds"])
                r["daemon_busy"] = r["daemon_lasting_busiest_ticks"] / (r["hz"] * r["seconds"])
            # The relay floor's echo peer, the stand-in's counterpart.
            if "echo_ticks" in r:
                r["echo_cpu_us"] = (r["echo_ticks"] / r["hz"] * 1e6 / requests
                                    if requests else None)
            # Runnable but not on a CPU: on a loaded machine the serial threads
            # of the relay may wait for one instead of for each other.
            for who in ("standin_busiest", "daemon_lasting_busiest"):
                if f"{who}_wait_us" in r:
                    r[f"{who}_waiting"] = r[f"{who}_wait_us"] / (r["seconds"] * 1e6)
            # The share of the machine's CPU time the host took while the case ran.
            if r.get("machine_ticks"):
                r["steal"] = r["steal_ticks"] / r["machine_ticks"]
            self.cases[(r["case"], r["server"], r["connections"], r["round"])] = r

    def get(self, method, server, connections, round_, key):
        r = self.cases.get((method, server, connections, round_))
        return None if r is None else r.get(key)

    def med(self, method, server, connections, key):
        return median(self.get(method, server, connections, n, key) for n in self.rounds)

    def ratio(self, a, b, connections, key):
        """Median over the rounds of a's figure ÷ b's, each pair from one round."""
        values = []
        for n in self.rounds:
            x, y = self.get(*a, connections, n, key), self.get(*b, connections, n, key)
            if x is not None and y:
                values.append(x / y)
        return median(values)

    def difference(self, a, b, connections, key):
        values = []
        for n in self.rounds:
            x, y = self.get(*a, connections, n, key), self.get(*b, connections, n, key)
            if x is not None and y is not None:
                values.append(x - y)
        return median(values)


def medians_by_server(records):
    """One record per server: the median of every figure over the runs."""
    by_server = defaultdict(list)
    for r in records:
        by_server[r["server"]].append(r)
    out = {}
    for server, rs in by_server.items():
        out[server] = {key: (round(median(r[key] for r in rs)) if isinstance(rs[0][key], int)
                             else rs[0][key]) for key in rs[0]}
        # A wake-up in any run is a wake-up: the most any run saw.
        if "switches" in rs[0]:
            out[server]["switches"] = max(r["switches"] for r in rs)
        for key in ("timers_armed", "connections"):
            if key in rs[0]:
                out[server][key] = max(r.get(key, 0) for r in rs)
        # Per-connection memory is a figure of one run, its median taken over the runs.
        growth = [(r["rss_kib"] - r["rss_before_kib"]) / r["answered"] for r in rs
                  if r.get("answered")]
        if growth:
            out[server]["per_connection_kib"] = median(growth)
    return out


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(out)


def steal_row(load, sources, who):
    """The host's steal (of all the machine's CPU time) during each case, in %:
    a row, or none when the figures have no steal."""
    values = {c: [load.med(*s, c, "steal") for s in sources] for c in CONNECTIONS}
    if all(v is None for c in CONNECTIONS for v in values[c]):
        return []
    label = "CPU time the host took (steal)" + (f", {who}" if who else "")
    return [[label] + [" / ".join("–" if v is None else f"{100 * v:.1f} %" for v in values[c])
                       for c in CONNECTIONS]]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    records, heads, runs = parse(sys.argv[1:])
    load = Load(records["load"])
    daemon, ref, nginx, state = ("clientOS", "daemon"), ("clientOS", "ref"), ("clientOS", "nginx"), (
        "state", "daemon")
    floor = ("state", "floor")
    rounds = len(load.rounds)
    if records["load"]:
        seconds = records["load"][0]["seconds"]
        print(f"The servers side by side on loopback: {rounds} round(s)"
              + (f" from {runs} runs" if runs > 1 else "") +
              f", {seconds} s per case; ratios are taken within a round, then the median over "
              "the rounds.\n")

    columns = ["clientOS, wrk -t/-c"] + [WRK[c] for c in CONNECTIONS]
    rows = []
    for label, source, key, digits in (
            ("daemon requests/s", daemon, "rps", 0), ("reference requests/s", ref, "rps", 0),
            ("nginx-1w requests/s", nginx, "rps", 0)):
        rows.append([label] + [fmt(load.med(*source, c, key), digits) for c in CONNECTIONS])
    rows.append(["**daemon ÷ reference**"] +
                [fmt(load.ratio(daemon, ref, c, "rps")) for c in CONNECTIONS])
    rows.append(["**daemon ÷ nginx-1w**"] +
                [fmt(load.ratio(daemon, nginx, c, "rps")) for c in CONNECTIONS])
    for label, source in (("daemon CPU µs/request", daemon), ("reference CPU µs/request", ref),
                          ("nginx-1w CPU µs/request", nginx)):
        rows.append([label] + [fmt(load.med(*source, c, "cpu_us"), 1) for c in CONNECTIONS])
    rows.append(["**daemon CPU ÷ reference CPU**"] +
                [fmt(load.ratio(daemon, ref, c, "cpu_us")) for c in CONNECTIONS])
    rows.append(["daemon CPU ÷ nginx-1w CPU"] +
                [fmt(load.ratio(daemon, nginx, c, "cpu_us")) for c in CONNECTIONS])
    rows.append(["p50 µs daemon / reference / nginx-1w"] + [
        " / ".join(fmt(load.med(*s, c, "p50_us"), 0) for s in (daemon, ref, nginx))
        for c in CONNECTIONS])
    rows.append(["failed requests daemon / reference / nginx-1w"] + [
        " / ".join(fmt(load.med(*s, c, "errors"), 0) for s in (daemon, ref, nginx))
        for c in CONNECTIONS])
    rows.append(["listen-queue overflows, daemon"] +
                [fmt(load.med(*daemon, c, "overflows"), 0) for c in CONNECTIONS])
    rows += steal_row(load, (daemon, ref, nginx), "daemon / reference / nginx-1w")
    if any(key[:2] in (ref, nginx) for key in load.cases):
        print(table(columns, rows) + "\n")

    # At 128 connections and more: whether every request is still answered,
    # and what throughput is left of that at 64.
    beyond = [c for c in BEYOND_CAP if load.med(*daemon, c, "rps") is not None]
    if beyond:
        columns = ["clientOS at 128 connections and more, wrk -t/-c"] + [f"8/{c}" for c in beyond]
        rows = [[label] + [fmt(load.med(*source, c, "rps"), 0) for c in beyond]
                for label, source in (("daemon requests/s", daemon),
                                      ("reference requests/s", ref),
                                      ("nginx-1w requests/s", nginx))]
        rows.append(["**daemon at this shape ÷ daemon at 64**"] + [
            fmt(ratio_of(load.med(*daemon, c, "rps"), load.med(*daemon, 64, "rps")))
            for c in beyond])
        rows.append(["**failed requests daemon / reference / nginx-1w**"] + [
            " / ".join(fmt(load.med(*s, c, "errors"), 0) for s in (daemon, ref, nginx))
            for c in beyond])
        rows.append(["p99 µs daemon / reference / nginx-1w"] + [
            " / ".join(fmt(load.med(*s, c, "p99_us"), 0) for s in (daemon, ref, nginx))
            for c in beyond])
        rows.append(["listen-queue overflows, daemon"] +
                    [fmt(load.med(*daemon, c, "overflows"), 0) for c in beyond])
        print(table(columns, rows) + "\n")

    columns = ["state relayed through the GUI stand-in, beside the relay floor"] + [
        WRK[c] for c in CONNECTIONS]
    slash = lambda sources, c, key, digits=0: " / ".join(
        fmt(load.med(*s, c, key), digits) for s in sources)
    rows = [
        ["daemon requests/s"] + [fmt(load.med(*state, c, "rps"), 0) for c in CONNECTIONS],
        ["relay floor requests/s"] + [fmt(load.med(*floor, c, "rps"), 0) for c in CONNECTIONS],
        ["**state ÷ relay floor**"] + [fmt(load.ratio(state, floor, c, "rps")) for c in CONNECTIONS],
        ["**state ÷ clientOS (daemon)**"] +
        [fmt(load.ratio(state, daemon, c, "rps")) for c in CONNECTIONS],
        ["daemon CPU µs/request"] + [fmt(load.med(*state, c, "cpu_us"), 1) for c in CONNECTIONS],
        ["relay floor CPU µs/request"] + [fmt(load.med(*floor, c, "cpu_us"), 1) for c in CONNECTIONS],
        ["**daemon CPU ÷ relay floor CPU**"] +
        [fmt(load.ratio(state, floor, c, "cpu_us")) for c in CONNECTIONS],
        ["stand-in CPU µs/request"] +
        [fmt(load.med(*state, c, "standin_cpu_us"), 1) for c in CONNECTIONS],
        ["echo peer CPU µs/request"] +
        [fmt(load.med(*floor, c, "echo_cpu_us"), 1) for c in CONNECTIONS],
        ["stand-in CPU ÷ echo peer CPU"] + [
            fmt(ratio_of(load.med(*state, c, "standin_cpu_us"), load.med(*floor, c, "echo_cpu_us")))
            for c in CONNECTIONS],
        ["p50 µs state / relay floor / clientOS"] +
        [slash((state, floor, daemon), c, "p50_us") for c in CONNECTIONS],
        ["**p50 state ÷ relay floor**"] +
        [fmt(load.ratio(state, floor, c, "p50_us")) for c in CONNECTIONS],
        ["p99 µs state / relay floor"] + [slash((state, floor), c, "p99_us") for c in CONNECTIONS],
        ["**p99 state ÷ relay floor**"] +
        [fmt(load.ratio(state, floor, c, "p99_us")) for c in CONNECTIONS],
        ["failed requests state / relay floor"] +
        [slash((state, floor), c, "errors") for c in CONNECTIONS],
        ["stand-in's busiest thread busy"] +
        [fmt(load.med(*state, c, "standin_busy") and 100 * load.med(*state, c, "standin_busy"), 0)
         + " %" for c in CONNECTIONS],
        ["daemon's busiest lasting thread busy"] +
        [fmt(load.med(*state, c, "daemon_busy") and 100 * load.med(*state, c, "daemon_busy"), 0)
         + " %" for c in CONNECTIONS],
    ]
    rows += steal_row(load, (state, floor), "state / relay floor")
    for who, label in (("standin_busiest", "stand-in's busiest thread waiting for a CPU"),
                       ("daemon_lasting_busiest", "daemon's busiest lasting thread waiting for a CPU")):
        if any(load.med(*state, c, f"{who}_waiting") is not None for c in CONNECTIONS):
            rows.append([label] + [
                fmt(load.med(*state, c, f"{who}_waiting") and
                    100 * load.med(*state, c, f"{who}_waiting"), 0) + " %" for c in CONNECTIONS])
    if any(key[0] == "state" for key in load.cases):
        print(table(columns, rows) + "\n")

    # Summed over the runs: every run's calls over every run's requests.
    calls = defaultdict(lambda: {"calls": 0, "requests": 0})
    for r in records["syscalls"]:
        calls[(r["case"], r["process"])]["calls"] += r["calls"]
        calls[(r["case"], r["process"])]["requests"] += r["requests"]
    per_name = defaultdict(lambda: defaultdict(int))
    for r in records["syscall"]:
        per_name[(r["case"], r["process"])][r["name"]] += r["calls"]
    names = {key: [(c, n) for n, c in counts.items()] for key, counts in per_name.items()}
    rows = []
    for case, process, label in (("clientOS", "daemon", "daemon, clientOS"),
                                 ("clientOS", "ref", "reference, clientOS"),
                                 ("clientOS", "nginx", "nginx-1w, clientOS"),
                                 ("state", "daemon", "daemon, relayed state"),
                                 ("state", "standin", "GUI stand-in, relayed state"),
                                 ("state", "floor", "relay floor, state"),
                                 ("state", "echo", "relay floor's echo peer, state")):
        r = calls.get((case, process))
        if not r or not r.get("requests"):
            continue
        # The calls of strace's table, most frequent first, down to one in
        # twenty requests.
        listed = names.get((case, process))
        top = [(c, n) for c, n in sorted(listed or [], reverse=True)[:5]
               if c / r["requests"] >= 0.05]
        rows.append([label, fmt(r["calls"] / r["requests"], 1),
                     ", ".join(f"{n} {c / r['requests']:.1f}" for c, n in top)
                     if listed else "– (no per-call counts in the raw figures)"])
    if rows:
        print("System calls per request (strace -c -f, 1 connection, 2 s; tracing slows every "
              "server alike, the counts are what matter):\n")
        print(table(["process", "calls/request", "most frequent, per request"], rows) + "\n")

    # Bursts alone, and bursts beside connections that never send a byte
    # ("silent": how many were open), in a table each.
    burst, beside_silent = defaultdict(list), defaultdict(list)
    for r in records["burst"]:
        (beside_silent if "silent" in r else burst)[r["server"]].append(r)
    for bursts, heading in (
            (burst, "Burst of fresh connections at once (clientOS, one request each, 15 s limit; "
                    "median over the rounds, worst round in brackets):\n"),
            (beside_silent, "The same burst while other connections are open and never send a "
                            "byte:\n")):
        rows = []
        for server, label in (("daemon", "daemon"), ("ref", "reference"), ("nginx", "nginx-1w")):
            rs = bursts.get(server)
            if not rs:
                continue
            ms = lambda key: fmt(median(r[key] / 1000 if r[key] >= 0 else None for r in rs), 2)
            worst = lambda key: fmt(max(r[key] for r in rs) / 1000, 2)
            row = [label]
            if bursts is beside_silent:
                row.append(fmt(min(r["silent"] for r in rs)))
            rows.append(row + [
                f"{min(r['connected'] for r in rs)} / {min(r['answered'] for r in rs)}"
                f" of {rs[0]['count']} ({max(r['failed'] for r in rs)} closed unanswered)",
                f"{ms('connect_p50_us')} / {ms('connect_max_us')} ({worst('connect_max_us')})",
                f"{ms('answer_p50_us')} / {ms('answer_max_us')} ({worst('answer_max_us')})",
                fmt(median(r["overflows"] for r in rs), 0)])
        if rows:
            print(heading)
            print(table(["server"] + (["silent connections open (fewest)"]
                                      if bursts is beside_silent else []) +
                        ["connected / answered (fewest)", "connect p50 / max ms",
                         "answer p50 / max ms", "listen-queue overflows"], rows) + "\n")

    start = medians_by_server(records["start"])
    idle = medians_by_server(records["idle"])
    held = medians_by_server(records["held"])
    rows = []
    per_connection = {}
    for server, label in (("daemon", "daemon"), ("ref", "reference"), ("nginx", "nginx-1w worker")):
        i, h = idle.get(server), held.get(server)
        if not i:
            continue
        if h and "per_connection_kib" in h:
            per_connection[server] = h["per_connection_kib"]
        at_start = start.get(server, {}).get("rss_kib")
        # Threads that ended in the window ran to end: each counts as a switch.
        ended = f", {i['threads_ended']} ended meanwhile" if i.get("threads_ended") else ""
        # A timer armed at the window's start, with no connection open, wakes the daemon
        # for nothing, inside the window or after it.
        armed = f"; {i['timers_armed']} timers armed at its start" if "timers_armed" in i else ""
        if i.get("connections"):
            armed += f", {i['connections']} browser connections still open"
        rows.append([label, f"{i['switches']} in {i['seconds']} s ({i['threads']} threads{ended}){armed}",
                     f"{i['rss_kib'] / 1024:.1f} / {i['peak_kib'] / 1024:.1f} / "
                     + (f"{at_start / 1024:.1f}" if at_start else "–"),
                     f"{i['anon_kib'] / 1024:.1f}" if "anon_kib" in i else "–",
                     f"{per_connection[server]:.1f} KiB ({h['answered']} connections, "
                     f"{h['switches_2s']} switches in 2 s)" if server in per_connection else "–"])
    if rows:
        print("Idle and memory (the GUI stand-in connected; over several runs the median, and "
              "the most context switches and armed timers any run saw):\n")
        print(table(["server", "context switches without traffic", "RSS after the load / peak / at the start, MiB",
                     "of it the process's own (heap, stacks) after the load, MiB",
                     "RSS per idle keep-alive connection"], rows) + "\n")

    for server in ("daemon", "nginx"):
        if heads.get(server):
            print(f"{server} reply head: " + " · ".join(f"`{h}`" for h in heads[server]))
    print()

    # Each target is judged against one yardstick; the table says which, and
    # what that yardstick does per request where this run counted it.
    def per_request(case, process):
        r = calls.get((case, process))
        return r["calls"] / r["requests"] if r and r.get("requests") else None

    def against(name, key, peer=None):
        own = per_request(*key)
        if own is None:
            return name
        text = f"{own:.1f}"
        if peer and per_request(*peer[1]) is not None:
            text += f" + {peer[0]} {per_request(*peer[1]):.1f}"
        return f"{name} ({text} system calls/request)"

    reference = against("reference server", ("clientOS", "ref"))
    nginx_1w = against("nginx, 1 worker", ("clientOS", "nginx"))
    relay_floor = against("relay floor", ("state", "floor"), ("echo peer", ("state", "echo")))
    targets = []
    for c in CONNECTIONS:
        value = load.ratio(daemon, ref, c, "rps")
        targets.append((f"clientOS throughput ÷ reference at {c}", reference, "≥ 0.95", fmt(value),
                        None if value is None else value >= 0.95))
        value = load.ratio(daemon, ref, c, "cpu_us")
        targets.append((f"clientOS CPU/request ÷ reference at {c}", reference, "≤ 1.1", fmt(value),
                        None if value is None else value <= 1.1))
    for c in (1, 64):
        value = load.ratio(daemon, nginx, c, "rps")
        targets.append((f"clientOS throughput ÷ nginx-1w at {c}", nginx_1w, "≥ 1.0", fmt(value),
                        None if value is None else value >= 1.0))
    for c in BEYOND_CAP:
        failed = load.med(*daemon, c, "errors")
        targets.append((f"clientOS failed requests at {c} connections", "–", "0", fmt(failed, 0),
                        None if failed is None else failed == 0))
    for c in BEYOND_CAP[1:]:
        value = ratio_of(load.med(*daemon, c, "rps"), load.med(*daemon, 64, "rps"))
        targets.append((f"clientOS throughput at {c} ÷ at 64", "the daemon at 64", "≥ 0.9",
                        fmt(value), None if value is None else value >= 0.9))
    for c in CONNECTIONS:
        value = load.ratio(state, floor, c, "rps")
        targets.append((f"relayed state throughput ÷ relay floor at {c}", relay_floor, "≥ 0.9",
                        fmt(value), None if value is None else value >= 0.9))
    value = load.difference(state, floor, 1, "p50_us")
    targets.append(("relayed state p50 − relay floor p50 at 1", relay_floor, "≤ 20 µs",
                    fmt(value, 0) + " µs" if value is not None else "–",
                    None if value is None else value <= 20))
    never = float("inf")
    for bursts, beside in ((burst, ""), (beside_silent, "beside {silent:,} silent connections")):
        rs = bursts.get("daemon")
        if not rs:
            continue
        # Judged on the median round, a round in which one connection never
        # got through counting as the slowest.
        connect = median([r["connect_max_us"] if r["connected"] == r["count"] else never
                          for r in rs])
        answer = median([r["answer_max_us"] if r["answered"] == r["count"] else never
                         for r in rs])
        name = f"burst of {rs[0]['count']}" + (
            " " + beside.format(silent=min(r["silent"] for r in rs)) if beside else "")
        if not beside:
            targets.append((f"{name}: all connected, max", "–", "≤ 50 ms",
                            f"{connect / 1000:.2f} ms" if connect != never else "not all connected",
                            connect <= 50_000))
        targets.append((f"{name}: all answered, max", "–", "≤ 100 ms",
                        f"{answer / 1000:.2f} ms" if answer != never else "not all answered",
                        answer <= 100_000))
    i = idle.get("daemon")
    if i:
        targets.append((f"idle context switches in {i['seconds']} s", "–", "0", str(i["switches"]),
                        False if i["switches"] else (True if i["seconds"] >= 20 else None)))
        if "timers_armed" in i:
            # Open connections have deadlines of their own: then the figure says nothing.
            targets.append(("idle timers armed with no connection open", "–", "0",
                            str(i["timers_armed"]),
                            None if i.get("connections") else i["timers_armed"] == 0))
        targets.append(("idle RSS", "–", "≤ 6 MiB", f"{i['rss_kib'] / 1024:.1f} MiB",
                        i["rss_kib"] <= 6 * 1024))
    if "daemon" in per_connection:
        value = per_connection["daemon"]
        targets.append(("RSS per idle keep-alive connection", "–", "≤ 8 KiB", f"{value:.1f} KiB",
                        value <= 8))
    targets = [t for t in targets if t[3] != "–"]  # what this run did not measure
    print("Targets:\n")
    print(table(["target", "against", "wanted", "measured", "result"],
                [[name, yardstick, wanted, measured, verdict(ok)]
                 for name, yardstick, wanted, measured, ok in targets]))
    passed = sum(1 for t in targets if t[4])
    print(f"\n{passed} of {len(targets)} targets met.")


if __name__ == "__main__":
    main()
