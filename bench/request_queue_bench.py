#!/usr/bin/python3
"""Our engine downloading from one libtorrent seed that keeps only so many
requests from a peer (max_allowed_in_request_queue 250, 500, or libtorrent's
default), with pieces of 1, 4 and 16 MiB: wall time of each download and its
ratio to the one from the default seed with the same pieces.

  /usr/bin/python3 bench/request_queue_bench.py [--size-mib 256] [--fetch build/bin/qfdl_fetch]

Each download gets a fresh tracker and a fresh seed; it is timed from our
engine's start to its exit and its file compared with the payload.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1024 * 1024
QUEUES = [0, 250, 500]  # 0: libtorrent's default (2,000)
PIECES_MIB = [1, 4, 16]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--fetch", default=os.path.join(ROOT, "build", "bin", "qfdl_fetch"),
                        help="our engine's driver, from an optimised build")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds each download may take")
    args = parser.parse_args()
    if not os.access(args.fetch, os.X_OK):
        parser.error("%s is not an executable: build first or pass --fetch" % args.fetch)
    fetch = os.path.abspath(args.fetch)

    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    import swarm

    print("load average before: %s" % load_average(), flush=True)
    times = {}
    with swarm.Swarm() as s:
        payload = swarm.make_payload(os.path.join(s.folder("seed"), "setup.bin"), args.size_mib * MiB)
        announce = "http://127.0.0.1:%d/announce" % swarm.free_port()
        published = {}
        for piece_mib in PIECES_MIB:
            torrent = s.path("setup-%d.torrent" % piece_mib)
            infohash = swarm.make_torrent(payload, announce, torrent, piece_mib * MiB)
            published[piece_mib] = swarm.Published("setup.bin", payload, s.folder("seed"), torrent, infohash, announce)
        s.tracker([p.infohash for p in published.values()], int(announce.split(":")[2].split("/")[0]))
        base = s.http_server(s.dir)
        for piece_mib in PIECES_MIB:
            for queue in QUEUES:
                print("pieces %d MiB, queue %s ..." % (piece_mib, queue or "default"), end=" ", flush=True)
                t = run(s, swarm, published[piece_mib], base, fetch, queue, args.timeout)
                times[(piece_mib, queue)] = t
                print("failed" if t is None else "%.2f s" % t, flush=True)
    print("load average after: %s" % load_average())
    print()
    rows = [["pieces", "default queue s", "250 s", "500 s", "250/default", "500/default"]]
    for piece_mib in PIECES_MIB:
        base_time = times[(piece_mib, 0)]
        row = ["%d MiB" % piece_mib] + ["-" if times[(piece_mib, q)] is None else "%.2f" % times[(piece_mib, q)]
                                         for q in QUEUES]
        for q in QUEUES[1:]:
            t = times[(piece_mib, q)]
            row.append("-" if t is None or not base_time else "%.2fx" % (t / base_time))
        rows.append(row)
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |")
    return 0 if all(t is not None for t in times.values()) else 1


def run(s, swarm, published, base, fetch, queue, bound):
    """One download from a fresh seed keeping `queue` requests; seconds, or None."""
    s.restart_tracker(published)
    tag = "%s-q%d" % (os.path.splitext(os.path.basename(published.torrent))[0], queue)
    options = ["--request-queue", str(queue)] if queue else []
    seed, _ = s.lt_peer("seed-" + tag, published.torrent, published.seed_dir, seed=True, max_seconds=bound + 60,
                        options=options)
    s.wait_for_seeds(published, 1)
    target = os.path.join(s.folder("dest-" + tag), "setup.bin")
    started = time.monotonic()
    engine = s.start(tag, [fetch, base + "/" + os.path.basename(published.torrent), target, "--max-seconds",
                           str(bound), "--stop-when-finished", "0"],
                     env=dict(os.environ, HOME=s.folder("home-" + tag)))
    try:
        status = engine.wait(bound + 10)
    except swarm.SwarmError:
        status = None
    elapsed = time.monotonic() - started
    ok = status == 0 and "finish" in engine.output().splitlines() and swarm.same_bytes(published.payload, target)
    if not ok:
        sys.stderr.write(engine.output()[-2000:] + "\n")
    engine.stop()
    seed.stop()
    if os.path.exists(target):
        os.remove(target)
    return elapsed if ok else None


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


if __name__ == "__main__":
    sys.exit(main())
