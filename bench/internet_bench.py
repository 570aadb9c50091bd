#!/usr/bin/python3
"""Players behind home routers: what each client kind costs the publisher,
whether its players reach each other, and what it does to a game's pings.

Runs in the home-router bed (tests/integration/homebed.py: network
namespaces, root only): a publisher (opentracker, the metainfo over HTTP, a
python3-libtorrent seed capped at --seed-rate-mib) and N players, each behind
a NAT router of its own (uplink --up-kib, downlink --down-kib, a deep modem
queue), or with --cafe all on one LAN behind one router. Every kind runs on a
fresh bed, its players starting at once, and all stay until every one holds
the verified file.

  /usr/bin/python3 bench/internet_bench.py [--players 6] [--size-mib 32] [--kinds qfdl-default,qfdl,qfdl-20,qfdl-1,libtorrent,aria2]
                                           [--seed-rate-mib 2] [--up-kib 512] [--down-kib 4096] [--queue-ms 400]
                                           [--no-upnp] [--cafe] [--bulk-check]

Kinds: qfdl-default (qfdl-cli with the product's defaults: the automatic
upload rate), qfdl (the same with --max_upload_rate 0: no limit), qfdl-20 (a
fixed 20 kB/s), qfdl-1 (1 kB/s: next to no upload, the yardstick for the
download speed), libtorrent (python3-libtorrent with its defaults:
UPnP, NAT-PMP, uTP and local discovery on, inside the bed), aria2 (aria2c,
local discovery and peer exchange on).
"""
import argparse
import os
import shutil
import signal
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import swarm_offload  # noqa: E402  (its completion checks and the seed's totals)

MiB = 1024 * 1024
KiB = 1024
PAYLOAD = swarm_offload.PAYLOAD
LISTEN_PORT = 6881
IDLE_SECONDS = 3
# Less than one block from another player counts as no exchange (handshakes, bitfields).
PAIR_THRESHOLD = 16 * KiB
# Our kinds: the engine options each adds to the product's defaults.
QFDL_KINDS = {"qfdl-default": [], "qfdl": ["--max_upload_rate", "0"], "qfdl-20": ["--max_upload_rate", "20"],
              "qfdl-1": ["--max_upload_rate", "1"]}
KIND_NAMES = tuple(QFDL_KINDS) + ("libtorrent", "aria2")
for _kind in QFDL_KINDS:
    swarm_offload.KINDS.setdefault(_kind, swarm_offload.KINDS["qfdl"])


class Player(swarm_offload.Leech):
    """One player of a run: a leech in a namespace of its own, with its pings."""

    def __init__(self, kind, name, ns, folder):
        super().__init__(kind, name, ns.address, folder)
        self.ns = ns
        self.pings = None


class Run(swarm_offload.Run):
    """One kind's run in a fresh bed and its figures."""

    def __init__(self, kind, players):
        super().__init__(kind, players)
        self.players = players
        self.idle_until = None  # monotonic: the first client's start
        self.started = None  # monotonic; players' `completed` counts from here
        self.pairs = None
        self.between = None  # bytes players received from one another (IP packets)
        self.mappings = 0
        self.mapping_protocols = set()
        self.cafe_link = None  # bytes the café router received from the internet
        self.cafe_payload = None  # of which TCP payload
        self.cafe_lan = None  # bytes café players received from one another
        self.rtt = {}  # phase -> [ms]
        self.bulk = None


class Driver:
    """The per-kind command lines; in the shape of swarm_offload's Bench for
    its helpers (completion checks by kind, the wait for completion)."""

    def __init__(self, bed, published, args):
        self.bed = bed
        self.s = bed.swarm  # for swarm_offload's helpers
        self.published = published
        self.args = args
        import swarm
        self.swarm = swarm

    def argv(self, player):
        if player.kind.startswith("qfdl"):
            engine = ["--data_dir", self.s.folder(player.name + "-data")] + QFDL_KINDS[player.kind]
            return [self.args.cli, "--source-url", "%s/%s.data" % (self.bed.http_url, PAYLOAD), "--no-launch",
                    player.folder, "--"] + engine
        if player.kind == "libtorrent":
            return [self.swarm.PYTHON, os.path.join(self.swarm.HERE, "lt_peer.py"), "--torrent",
                    self.published.torrent, "--dir", player.folder, "--port", str(LISTEN_PORT), "--client-defaults",
                    "--one-connection-per-address", "--max-seconds", str(self.args.timeout + 60)]
        argv = swarm_offload.prepare_aria2(self, player.kind, player)
        listen = next(i for i, a in enumerate(argv) if a.startswith("--listen-port="))
        argv[listen] = "--listen-port=%d" % LISTEN_PORT
        return argv[:-1] + ["--bt-enable-lpd=true", "--enable-peer-exchange=true", argv[-1]]



def build_players(bed, kind, args):
    """The routers and players of one layout; returns the players."""
    players = []
    if args.cafe:
        router = bed.add_router(up=args.up, down=args.down, queue_ms=args.queue_ms, upnp=args.upnp)
        namespaces = [bed.add_player(router) for _ in range(args.players)]
    else:
        # The bulk check's seeding player is on a public address, where the others can reach it.
        public_first = args.bulk_check and kind.startswith("qfdl")
        namespaces = [bed.add_player(bed.add_router(up=args.up, down=args.down, queue_ms=args.queue_ms,
                                                    upnp=args.upnp and not (public_first and i == 0),
                                                    nat=not (public_first and i == 0)))
                      for i in range(args.players)]
    for i, ns in enumerate(namespaces):
        name = "%s-%d" % (kind, i + 1)
        players.append(Player(kind, name, ns, bed.swarm.folder(name)))
    return players


def seen_at(player, other):
    """The addresses `player` sees `other` at: on its own LAN (IPv4 and IPv6
    link-local, where local discovery may call), or the other's public one."""
    if other.ns.router is player.ns.router:
        return [a for a in (other.address, other.ns.link_local_address()) if a]
    return [other.ns.public_address()]


def run_kind(kind, args):
    import homebed
    import swarm
    services = os.path.join(swarm.HERE, "bed_services.py")
    with homebed.HomeBed(max_seconds=args.timeout + 180) as bed:
        published = bed.publish(PAYLOAD, args.size_mib * MiB)
        seed = bed.seed(published, int(args.seed_rate_mib * MiB))
        driver = Driver(bed, published, args)
        players = build_players(bed, kind, args)
        run = Run(kind, players)
        for p in players:
            others = [a for o in players if o is not p for a in seen_at(p, o)]
            bed.count_sources(p.ns, sorted(set(others)))
            p.pings = bed.start(p.ns, p.name + "-ping", [swarm.PYTHON, services, "ping", homebed.ECHO[0],
                                                         str(homebed.ECHO[1])])
        for p in players:
            p.pings.wait_for_line("rtt ", 10)
        time.sleep(IDLE_SECONDS)
        argvs = [driver.argv(p) for p in players]
        run.idle_until = time.monotonic()
        bulk = None
        if args.bulk_check and kind.startswith("qfdl"):
            # The first player holds the whole file and is listed by the tracker before the others ask it.
            shutil.copy(published.payload, players[0].target())
            players[0].process = bed.start(players[0].ns, players[0].name, argvs[0])
            players[0].process.wait_for_line(swarm_offload.QFDL_FINISHED, args.timeout)
            bulk = threading.Thread(target=lambda: setattr(run, "bulk", bulk_check(bed, players[0], args, services)))
        run.started = time.monotonic()
        for p, argv in zip(players, argvs):
            if p.process is None:
                p.process = bed.start(p.ns, p.name, argv)
        if bulk:
            bulk.start()
        swarm_offload.Bench.wait_for_completion(driver, run, run.started)
        if bulk:
            bulk.join(args.timeout)
        # What is mapped while the clients run (a client may delete its mappings when it ends).
        routers = {p.ns.router.name: p.ns.router for p in players}.values()
        run.mappings = sum(len(bed.mappings(r)) for r in routers)
        run.mapping_protocols = set().union(*(bed.mapping_protocols(r) for r in routers))
        received = {p.name: bed.received_from(p.ns) for p in players}
        run.between = sum(sum(r.values()) for r in received.values())
        run.pairs = sum(1 for i, a in enumerate(players) for b in players[i + 1:]
                        if sum(received[a.name].get(x, 0) for x in seen_at(a, b))
                        + sum(received[b.name].get(x, 0) for x in seen_at(b, a)) > PAIR_THRESHOLD)
        if args.cafe:
            router = players[0].ns.router
            run.cafe_link = bed.wan_bytes(router)[0]
            run.cafe_payload = bed.link_payload(router)
            run.cafe_lan = max(0, bed.lan_bytes_between_players(router))  # ARP and the like cross it too
        ended = time.monotonic()
        for p in players:
            p.process.stop()
            p.pings.stop()
        seed.stop()
        run.seed_uploaded = swarm_offload.seed_totals(seed)[0]
        run.rtt = ping_phases(run, ended)
        for p in players:
            p.identical = os.path.exists(p.target()) and swarm.same_bytes(published.payload, p.target())
    return run


def ping_phases(run, ended):
    """Round trips of every player's pings: idle (before the start), downloading
    (until its own file was complete), seeding (from then until the last
    player was complete)."""
    last = run.started + (run.time_to_all or 0)
    phases = {"idle": [], "downloading": [], "seeding": []}
    for p in run.players:
        done = ended if p.completed is None else run.started + p.completed
        for line in p.pings.output().splitlines():
            if not line.startswith("rtt "):
                continue
            at, rtt = map(float, line.split()[1:3])
            if at < run.idle_until:
                phases["idle"].append(rtt)
            elif at < run.started:
                continue  # the bulk check's first player alone, checking its file
            elif at < done:
                phases["downloading"].append(rtt)
            elif at < last:
                phases["seeding"].append(rtt)
    return phases


def bulk_check(bed, player, args, services):
    """A bulk TCP upload of the player's own to the internet while our tool
    seeds: its share of the uplink from 5 s after its start, and our upload's
    share from 5 s after its end, against the uplink's rate. It starts once
    our upload holds half the uplink (within 60 s), so that there is a line
    to take back."""
    import homebed
    import swarm
    router = player.ns.router
    sink = next(p for p in bed.swarm.processes if p.name == "sink")

    def sunk():
        lines = [l.split() for l in sink.output().splitlines() if l.startswith("received ")]
        return int(lines[-1][2]) if lines else 0

    def rates_over(seconds):
        """(the sink's rate, the rest of the router's uplink) over the next `seconds`."""
        wan, sink_bytes, at = bed.wan_bytes(router)[1], sunk(), time.monotonic()
        time.sleep(seconds)
        took = time.monotonic() - at
        sink_rate = (sunk() - sink_bytes) / took
        return sink_rate, (bed.wan_bytes(router)[1] - wan) / took - sink_rate

    deadline = time.monotonic() + 60
    while rates_over(1)[1] < args.up / 2:
        if time.monotonic() > deadline:
            return None
    _, ours_before = rates_over(3)
    upload = bed.start(player.ns, player.name + "-bulk", [swarm.PYTHON, services, "upload", homebed.SINK[0],
                                                          str(homebed.SINK[1]), "10"])
    upload.wait_for_line("ready", 10)
    time.sleep(5)
    bulk_rate, _ = rates_over(4)
    upload.wait_for_line("done ", 20)
    time.sleep(5)
    _, ours_after = rates_over(4)
    return {"ours before": ours_before / args.up, "bulk from 5 s": bulk_rate / args.up,
            "ours from 5 s after": ours_after / args.up}


def percentile_text(values):
    if len(values) < 2:
        return "-"
    return "%.1f/%.1f" % (statistics.median(values), statistics.quantiles(values, n=20)[-1])


def print_table(runs, args):
    size = args.size_mib * MiB
    pairs_total = args.players * (args.players - 1) // 2
    head = ["kind", "completed", "time to all s", "seed load", "players to players MiB", "pairs", "mappings",
            "ping ms idle", "downloading", "seeding"]
    if args.cafe:
        head += ["café link copies", "payload copies", "café LAN MiB"]
    rows = [head]
    for r in runs:
        done = sum(1 for p in r.players if p.completed is not None and p.identical)
        row = [r.kind, "%d/%d" % (done, len(r.players)),
               "%.1f" % r.time_to_all if r.all_completed() else "-",
               "-" if r.seed_uploaded is None else "%.2f" % (r.seed_uploaded / size),
               "%.1f" % (r.between / MiB),
               "%d of %d" % (r.pairs, pairs_total),
               "%d%s" % (r.mappings, " (%s)" % ", ".join(sorted(r.mapping_protocols)) if r.mapping_protocols else ""),
               percentile_text(r.rtt["idle"]), percentile_text(r.rtt["downloading"]),
               percentile_text(r.rtt["seeding"])]
        if args.cafe:
            row += ["%.2f" % (r.cafe_link / size), "%.3f" % (r.cafe_payload / size), "%.1f" % (r.cafe_lan / MiB)]
        rows.append(row)
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    for row in rows:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip())
    print("ping ms: median/95th percentile of every player's round trip to the echo server; downloading: until its "
          "own file was complete; seeding: from then until every player's was")
    if args.cafe:
        print("café link copies: bytes in through the café router's WAN port, per copy of the file; payload copies: "
              "their TCP payload (the headers' share varies from run to run)")
    seed_rate = args.seed_rate_mib * MiB
    if args.cafe:  # one copy through the café's link, the rest over the LAN
        bound = size / min(seed_rate, args.down)
    else:  # every copy but the first needs the players' uplinks or the seed
        bound = max(size / min(seed_rate, args.down), size * args.players / (seed_rate + args.players * args.up))
    print("lower bound on time to all (the seed's rate and the links): %.1f s" % bound)
    for r in runs:
        times = " ".join("-" if p.completed is None else "%.1f" % p.completed + ("" if p.identical
                                                                                               else "(bad)")
                         for p in r.players)
        print("%s: players completed at %s s%s" % (r.kind, times, "; " + r.note if r.note else ""))
        if args.bulk_check and r.kind.startswith("qfdl") and not r.bulk:
            print("%s bulk upload: not measured (the first player never uploaded, or the others completed first)"
                  % r.kind)
        if r.bulk:
            print("%s bulk upload: ours %.2f of the uplink before; the bulk upload %.2f of it from 5 s after its "
                  "start; ours %.2f from 5 s after its end" % (r.kind, r.bulk["ours before"], r.bulk["bulk from 5 s"],
                                                              r.bulk["ours from 5 s after"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--players", type=int, default=None, help="players per kind (default 6; 4 with --cafe)")
    parser.add_argument("--size-mib", type=int, default=32, help="payload size in MiB (default 32)")
    parser.add_argument("--seed-rate-mib", type=float, default=2.0, help="the seed's upload cap, MiB/s (default 2)")
    parser.add_argument("--up-kib", type=int, default=512, help="each router's uplink, KiB/s (default 512)")
    parser.add_argument("--down-kib", type=int, default=4096, help="each router's downlink, KiB/s (default 4096)")
    parser.add_argument("--queue-ms", type=int, default=400, help="the modem queue, ms (default 400)")
    parser.add_argument("--no-upnp", dest="upnp", action="store_false", help="routers without miniupnpd")
    parser.add_argument("--cafe", action="store_true", help="every player on one LAN behind one router")
    parser.add_argument("--kinds", default="qfdl-default,qfdl,libtorrent,aria2",
                        help="comma-separated kinds (default: qfdl-default,qfdl,libtorrent,aria2)")
    parser.add_argument("--bulk-check", action="store_true",
                        help="for our kinds: the first player, on a public address, starts with the whole file "
                             "and seeds; a bulk TCP upload of its own runs while the others download")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds each kind may take (default 60 + twice the time the seed alone needs)")
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "bin", "qfdl-cli"),
                        help="our console program (default build/bin/qfdl-cli)")
    args = parser.parse_args()
    kinds = args.kinds.split(",")
    unknown = set(kinds) - set(KIND_NAMES)
    if unknown:
        parser.error("unknown kinds: %s (known: %s)" % (", ".join(sorted(unknown)), ", ".join(KIND_NAMES)))
    if args.players is None:
        args.players = 4 if args.cafe else 6
    if args.size_mib < 1 or not 1 <= args.players <= 200 or args.seed_rate_mib <= 0 or args.up_kib <= 0 \
            or args.down_kib <= 0:
        parser.error("sizes and rates must be positive, --players 1 to 200")
    args.up, args.down = args.up_kib * KiB, args.down_kib * KiB
    args.cli = os.path.abspath(args.cli)
    if args.timeout is None:
        args.timeout = 60 + 2 * args.players * args.size_mib / args.seed_rate_mib
    args.one_address = True  # swarm_offload's aria2 helper: no --interface, each player has one address
    import homebed
    missing = homebed.missing_for_bed() or swarm_offload.missing_packages(kinds, args.cli)
    if missing:
        sys.exit("internet_bench.py: %s" % (missing if isinstance(missing, str) else "missing: " + "; ".join(missing)))

    signal.signal(signal.SIGTERM, swarm_offload.stop_requested)
    print("load average before: %s" % swarm_offload.load_average(), flush=True)
    print("%d players%s, %d MiB, seed %g MiB/s, links %d/%d KiB/s up/down, %d ms queue, routers %s UPnP/NAT-PMP"
          % (args.players, " in one café" if args.cafe else " each behind a router", args.size_mib,
             args.seed_rate_mib, args.up_kib, args.down_kib, args.queue_ms, "with" if args.upnp else "without"),
          flush=True)
    runs = []
    try:
        for kind in kinds:
            print("%s ..." % kind, end=" ", flush=True)
            run = run_kind(kind, args)
            runs.append(run)
            print("done" if run.all_completed() else "FAILED: " + run.note, flush=True)
    except KeyboardInterrupt:
        print("\ninterrupted; every process stopped and every namespace deleted", file=sys.stderr)
        return 130
    print("load average after: %s" % swarm_offload.load_average())
    print()
    print_table(runs, args)
    return 0 if all(r.all_completed() for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
