#!/usr/bin/python3
"""One libtorrent seed reached only through a proxy that adds a round trip
(tests/integration/latency_proxy.py): how long our engine, a libtorrent leech
and aria2c take to download the same payload at several round trips, with
ratios to our engine.

  /usr/bin/python3 bench/latency_bench.py [--size-mib 64] [--piece-mib 1] [--fetch build/bin/qfdl_fetch]

Each run gets a fresh tracker, a fresh seed (which never announces) and a
fresh proxy, whose port is announced to the tracker in the seed's place; a
client is timed from its start to its exit, and its file compared with the
payload. Conditions: round trips of 0 (the proxy alone), 50 and 150 ms, and
150 ms with the link capped at 8 MiB/s each way.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1024 * 1024

# (label, round trip in ms, link rate in MiB/s or 0 for none)
CONDITIONS = [
    ("0 ms (proxy, no delay)", 0, 0),
    ("50 ms", 50, 0),
    ("150 ms", 150, 0),
    ("150 ms, link 8 MiB/s", 150, 8),
]
CLIENTS = ["qfdl", "libtorrent", "aria2"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--piece-mib", type=int, default=1)
    parser.add_argument("--fetch", default=os.path.join(ROOT, "build", "bin", "qfdl_fetch"),
                        help="our engine's driver, from an optimised build")
    parser.add_argument("--clients", default=",".join(CLIENTS), help="comma-separated subset of " + ",".join(CLIENTS))
    parser.add_argument("--conditions", default=None,
                        help="comma-separated indices into the conditions (0-%d), default all" % (len(CONDITIONS) - 1))
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds each client may take")
    args = parser.parse_args()
    if not os.access(args.fetch, os.X_OK):
        parser.error("%s is not an executable: build first or pass --fetch" % args.fetch)
    clients = args.clients.split(",")
    if set(clients) - set(CLIENTS):
        parser.error("unknown clients: %s" % ", ".join(sorted(set(clients) - set(CLIENTS))))
    conditions = CONDITIONS if args.conditions is None else [CONDITIONS[int(i)] for i in args.conditions.split(",")]

    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    import swarm

    print("load average before: %s" % load_average(), flush=True)
    times = {}
    with swarm.Swarm() as s:
        published = s.publish("setup.bin", args.size_mib * MiB, piece_size=args.piece_mib * MiB)
        url = s.http_server(s.dir) + "/setup.bin.torrent"
        for label, rtt, rate in conditions:
            for client in clients:
                print("%s, %s ..." % (label, client), end=" ", flush=True)
                elapsed = run(s, swarm, published, url, os.path.abspath(args.fetch), client, rtt, rate, args.timeout)
                times[(label, client)] = elapsed
                print("failed" if elapsed is None else "%.2f s" % elapsed, flush=True)
    print("load average after: %s" % load_average())
    print()
    print_table([c[0] for c in conditions], clients, times)
    return 0 if all(t is not None for t in times.values()) else 1


def run(s, swarm, published, url, fetch, client, rtt, rate, bound):
    """One download through a fresh tracker, seed and proxy; seconds, or None."""
    s.restart_tracker(published)
    tag = "%s-%d-%g" % (client, rtt, rate)
    seed, seed_port = s.lt_peer("seed-" + tag, published.torrent, published.seed_dir, seed=True,
                                max_seconds=bound + 60, options=["--no-announce"])
    proxy, proxy_port = s.latency_proxy("proxy-" + tag, seed_port, rtt, rate)
    s.announce(published, proxy_port)
    dest = s.folder("dest-" + tag)
    target = os.path.join(dest, published.name)
    started = time.monotonic()
    if client == "qfdl":
        process = s.start(tag, [fetch, url, target, "--max-seconds", str(bound), "--stop-when-finished", "0"],
                          env=dict(os.environ, HOME=s.folder("home-" + tag)))
    elif client == "libtorrent":
        process = s.lt_peer(tag, published.torrent, dest, exit_when_complete=True, max_seconds=bound)[0]
    else:
        # Not waiting for it to listen: it may be done and gone by then.
        process = s.start(tag, swarm.aria2_argv(published.torrent, dest, swarm.free_port()))
    try:
        status = process.wait(bound + 10)
    except swarm.SwarmError:
        status = None
    elapsed = time.monotonic() - started
    ok = status == 0 and os.path.exists(target) and swarm.same_bytes(published.payload, target)
    if not ok:
        sys.stderr.write(process.output()[-2000:] + "\n")
    for p in (process, proxy, seed):
        p.stop()
    if os.path.exists(target):
        os.remove(target)
    return elapsed if ok else None


def print_table(labels, clients, times):
    head = ["round trip"] + ["%s s" % c for c in clients] + ["%s/qfdl" % c for c in clients if c != "qfdl"]
    rows = [head]
    for label in labels:
        ours = times.get((label, "qfdl"))
        row = [label] + ["-" if times[(label, c)] is None else "%.2f" % times[(label, c)] for c in clients]
        for c in clients:
            if c == "qfdl":
                continue
            t = times[(label, c)]
            row.append("-" if t is None or not ours else "%.2fx" % (t / ours))
        rows.append(row)
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for r in rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |")


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())
