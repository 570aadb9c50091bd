#!/usr/bin/python3
"""Downloads one payload over loopback from a python3-libtorrent seed with our
engine, aria2c, a python3-libtorrent leech and transmission-cli, one after
another, each into an empty folder, in rounds (default 3; every client once
per round, the order rotating), and prints per client the median wall time
with its range, CPU seconds, peak resident memory and byte identity, with
ratios to our engine. Single runs vary on this VM (a run whose writes land on
memory the host has taken back pays for it), so the medians count.

  /usr/bin/python3 bench/swarm_bench.py [--size-mib 1024] [--rounds 3] [--fetch build/bin/qfdl_fetch]

Each client runs under this script's own measuring wrapper (--rusage-to), so
its CPU time and peak memory cover the client's process tree and nothing else.
Every client gets a fresh seed and a fresh tracker, so none inherits a warm
seed or stale tracker entries from the one before. The file our engine
downloaded is then checked again from scratch, against `openssl dgst -sha1`
(bench/check_bench.py).
"""
import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import time

import check_bench

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1024 * 1024
GiB = 1024 * MiB
CLIENT_PREFIX = "client-"


def run_measured(report, argv):
    """The wrapper: runs argv, then writes its exit status and the resource use
    of its process tree to `report`. Exits with the child's status."""
    child = subprocess.Popen(argv)
    # A stop signals the whole process group: the child receives it directly,
    # and the wrapper must live on to reap it and write the figures.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    status = child.wait()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(report + ".tmp", "w") as f:
        json.dump({"status": status, "cpu": usage.ru_utime + usage.ru_stime, "maxrss_kib": usage.ru_maxrss}, f)
    os.replace(report + ".tmp", report)
    return status if status >= 0 else 128 - status


class Result:
    def __init__(self, client):
        self.client = client
        self.ok = False
        self.note = ""
        self.wall = None
        self.wall_range = None
        self.cpu = None
        self.maxrss_kib = None
        self.identical = False
        self.check = None  # our engine's check of its downloaded file


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024, help="payload size in MiB (default 1024)")
    parser.add_argument("--fetch", default=os.path.join(ROOT, "build", "bin", "qfdl_fetch"),
                        help="our engine's driver, from an optimised build (default build/bin/qfdl_fetch)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds each client may take (default 60 + 0.3 per MiB)")
    parser.add_argument("--clients", default="qfdl,aria2,libtorrent,transmission",
                        help="comma-separated subset to run, in order")
    parser.add_argument("--rounds", type=int, default=3,
                        help="every client once per round, the order rotating; medians count (default 3)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    if not os.access(args.fetch, os.X_OK):
        parser.error("%s is not an executable: build first (scripts/build) or pass --fetch" % args.fetch)
    clients = args.clients.split(",")
    unknown = set(clients) - set(RUNNERS)
    if unknown:
        parser.error("unknown clients: %s" % ", ".join(sorted(unknown)))
    args.fetch = os.path.abspath(args.fetch)
    size = args.size_mib * MiB
    bound = args.timeout or 60 + 0.3 * args.size_mib

    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    import swarm

    class MeasuredSwarm(swarm.Swarm):
        """Runs every process named client-* under the measuring wrapper."""

        def start(self, name, argv, env=None):
            if name.startswith(CLIENT_PREFIX):
                argv = [swarm.PYTHON, os.path.abspath(__file__), "--rusage-to", self.path(name + ".rusage"),
                        "--"] + list(argv)
                self.client_started = time.monotonic()
            return super().start(name, argv, env)

    print("load average before: %s" % load_average(), flush=True)
    results = []
    with MeasuredSwarm(keep=args.keep) as s:
        piece_size = MiB if size >= 256 * MiB else 256 * 1024
        print("making a %d MiB payload and its torrent (%d KiB pieces) in %s" % (args.size_mib, piece_size >> 10,
                                                                                s.dir), flush=True)
        published = s.publish("setup.bin", size, piece_size=piece_size)
        url = s.http_server(s.dir) + "/setup.bin.torrent"
        for round_ in range(args.rounds):
            shift = round_ % len(clients)
            for client in clients[shift:] + clients[:shift]:
                print("round %d  %s ..." % (round_ + 1, client), end=" ", flush=True)
                result = run_client(s, swarm, client, published, url, args.fetch, bound,
                                    "%s-%d" % (client, round_ + 1), check=round_ == 0)
                results.append(result)
                print("%s" % ("done in %.1f s" % result.wall if result.ok else "FAILED: " + result.note), flush=True)
    print("load average after: %s" % load_average())
    print()
    print_table([median_result(client, [r for r in results if r.client == client]) for client in clients], size)
    for r in results:
        if r.check:
            print()
            check_bench.report(r.check, size)
    return 0 if all(r.ok and r.identical for r in results) else 1


def median_result(client, runs):
    """One row for `client`: ok and identical only if every run was; the
    median wall time and CPU of its finished runs, their wall time range, and
    its largest peak memory."""
    row = Result(client)
    row.ok = all(r.ok for r in runs)
    row.identical = all(r.identical for r in runs)
    row.note = "; ".join(r.note for r in runs if r.note)
    finished = [r for r in runs if r.ok] or runs
    row.wall = statistics.median(r.wall for r in finished)
    row.wall_range = (min(r.wall for r in finished), max(r.wall for r in finished))
    cpus = [r.cpu for r in finished if r.cpu is not None]
    row.cpu = statistics.median(cpus) if cpus else None
    peaks = [r.maxrss_kib for r in runs if r.maxrss_kib is not None]
    row.maxrss_kib = max(peaks) if peaks else None
    return row


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


def start_qfdl(s, published, url, dest, fetch, bound, tag):
    s.lt_peer("seed-for-" + tag, published.torrent, published.seed_dir, seed=True, max_seconds=bound + 60)
    s.wait_for_seeds(published, 1)
    argv = [fetch, url, os.path.join(dest, published.name), "--max-seconds", str(bound), "--stop-when-finished",
            "0"]
    return s.start(CLIENT_PREFIX + tag, argv, env=dict(os.environ, HOME=s.folder(tag + "-home")))


def start_aria2(s, published, url, dest, fetch, bound, tag):
    s.lt_peer("seed-for-" + tag, published.torrent, published.seed_dir, seed=True, max_seconds=bound + 60)
    s.wait_for_seeds(published, 1)
    return s.aria2(CLIENT_PREFIX + tag, published.torrent, dest)[0]


def start_libtorrent(s, published, url, dest, fetch, bound, tag):
    s.lt_peer("seed-for-" + tag, published.torrent, published.seed_dir, seed=True, max_seconds=bound + 60)
    s.wait_for_seeds(published, 1)
    return s.lt_peer(CLIENT_PREFIX + tag, published.torrent, dest, exit_when_complete=True,
                     max_seconds=bound)[0]


def start_transmission(s, published, url, dest, fetch, bound, tag):
    # transmission never dials 127.0.0.0/8: the seed dials it once it listens.
    leech, port = s.transmission(CLIENT_PREFIX + tag, published.torrent, dest)
    s.lt_peer("seed-for-" + tag, published.torrent, published.seed_dir, seed=True,
              connect=["127.0.0.1:%d" % port], max_seconds=bound + 60)
    return leech


def transmission_complete(process):
    return "Seeding" in process.output()


# name -> (starter, completion test for a client that keeps running once complete)
RUNNERS = {
    "qfdl": (start_qfdl, None),
    "aria2": (start_aria2, None),
    "libtorrent": (start_libtorrent, None),
    "transmission": (start_transmission, transmission_complete),
}


def run_client(s, swarm, client, published, url, fetch, bound, tag, check):
    """Runs one client against a fresh tracker and seed, its processes and
    folders named after `tag`; returns its Result. With `check`, our engine's
    file is checked again afterwards."""
    result = Result(client)
    starter, complete = RUNNERS[client]
    dest = s.folder("dest-" + tag)
    target = os.path.join(dest, published.name)
    s.restart_tracker(published)
    process = starter(s, published, url, dest, fetch, bound, tag)
    # Timed from the client's own start: a seed's start-up belongs to the set-up.
    started = s.client_started
    deadline = started + bound
    status = None
    while time.monotonic() < deadline:
        status = process.popen.poll()
        if status is not None or (complete and complete(process)):
            break
        time.sleep(0.05)
    finished = time.monotonic()
    result.wall = finished - started
    for p in s.processes:
        if p.name.startswith("seed-for-") or p is process:
            p.stop()
    with_rusage(result, s.path(process.name + ".rusage"))
    if complete is not None and complete(process):
        result.ok = True
    elif status is None:
        result.note = "no result within %g s" % bound
    elif status != 0 or complete is not None:
        result.note = "exit status %d" % status
    elif client == "qfdl" and "finish" not in process.output().splitlines():
        result.note = "exited without finishing"
    else:
        result.ok = True
    result.identical = os.path.exists(target) and swarm.same_bytes(published.payload, target)
    if check and client == "qfdl" and result.ok and result.identical:
        result.check = check_bench.measure_check(fetch, url, target, s.folder("check-" + tag))
    if not result.ok:
        sys.stderr.write(process.output()[-3000:] + "\n")
    if os.path.exists(target):
        os.remove(target)  # the next client's disk space
    return result


def with_rusage(result, path):
    try:
        with open(path) as f:
            usage = json.load(f)
    except (OSError, ValueError):
        return
    result.cpu = usage["cpu"]
    result.maxrss_kib = usage["maxrss_kib"]


def print_table(results, size):
    engine = next((r for r in results if r.client == "qfdl" and r.ok), None)

    def ratio(value, base):
        if value is None or base is None or base == 0:
            return "-"
        return "%.2fx" % (value / base)

    def cpu_per_gib(r):
        return None if r.cpu is None else r.cpu * GiB / size

    head = ("client", "ok", "identical", "wall s", "range s", "MB/s", "CPU s", "CPU s/GiB", "peak MiB",
            "wall/qfdl", "CPU/qfdl", "mem/qfdl")
    rows = [head]
    for r in results:
        rows.append((r.client, "yes" if r.ok else "no", "yes" if r.identical else "no",
                     "%.1f" % r.wall, "-" if r.wall_range is None else "%.1f-%.1f" % r.wall_range,
                     "%.0f" % (size / r.wall / 1e6) if r.ok else "-",
                     "-" if r.cpu is None else "%.1f" % r.cpu,
                     "-" if r.cpu is None else "%.1f" % cpu_per_gib(r),
                     "-" if r.maxrss_kib is None else "%.0f" % (r.maxrss_kib / 1024),
                     ratio(r.wall, engine and engine.wall) if r.ok else "-",
                     ratio(cpu_per_gib(r), engine and cpu_per_gib(engine)),
                     ratio(r.maxrss_kib, engine and engine.maxrss_kib)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    for row in rows:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in
                        enumerate(zip(row, widths))).rstrip())
    for r in results:
        if r.note:
            print("%s: %s" % (r.client, r.note))


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--rusage-to" and sys.argv[3] == "--":
        sys.exit(run_measured(sys.argv[2], sys.argv[4:]))
    sys.exit(main())
