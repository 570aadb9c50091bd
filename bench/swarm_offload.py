#!/usr/bin/python3
"""How much of the publisher's upload a swarm of players carries.

One python3-libtorrent seed, capped at a given upload rate, publishes a
payload on a fresh opentracker; N leeches of one client kind start at the same
moment, each in its own folder and on its own loopback address, unlimited in
their own transfers, and stay in the swarm until all of them have completed.
Then the next kind gets a fresh tracker and a fresh seed.

  /usr/bin/python3 bench/swarm_offload.py [--size-mib 128] [--seed-rate-mib 4] [--leeches 6]
                                          [--kinds qfdl,qfdl-default,aria2,libtorrent] [--count-repeats]

Kinds: qfdl (qfdl-cli with the product's defaults apart from an unlimited
upload rate), qfdl-default (qfdl-cli with all of the product's defaults,
upload cap included), aria2 (aria2c), libtorrent (python3-libtorrent). A
mixed swarm joins kinds with "+" (qfdl+libtorrent): its leeches take them in
turn.
With --count-repeats the seed also counts what it sent more than once (to the
same or another leech): what the leeches' requests cost it beyond the payload.
"""
import argparse
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
MiB = 1024 * 1024
PAYLOAD = "setup.bin"
# What qfdl-cli prints once its download is verified (without --finish-when-done it then stays).
QFDL_FINISHED = "[完成] "


class Leech:
    """One leech of a run: its address, folder, process and figures."""

    def __init__(self, kind, name, address, folder):
        self.kind = kind  # its client
        self.name = name
        self.address = address
        self.folder = folder
        self.process = None
        self.completed = None  # seconds from the start
        self.cpu = None
        self.identical = False

    def target(self):
        return os.path.join(self.folder, PAYLOAD)


class Run:
    """One client kind's run and its figures."""

    def __init__(self, kind, leeches):
        self.kind = kind
        self.leeches = leeches
        self.seed_uploaded = None
        self.seed_repeats = None
        self.time_to_all = None
        self.note = ""

    def all_completed(self):
        return all(l.completed is not None and l.identical for l in self.leeches)

    def cpu(self):
        values = [l.cpu for l in self.leeches]
        return None if None in values else sum(values)


class AnnounceRelay:
    """Passes a client's tracker requests on from the client's own address.

    opentracker records the address a request comes from and ignores the
    "ip" parameter, and our engine's tracker requests do not follow its
    "bind" option: without the relay the tracker would list every such leech
    at 127.0.0.1, where none listens."""

    def __init__(self, tracker_port, source_address):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                tracker = http.client.HTTPConnection("127.0.0.1", tracker_port, timeout=10,
                                                     source_address=(source_address, 0))
                try:
                    tracker.request("GET", self.path)
                    reply = tracker.getresponse()
                    status, body = reply.status, reply.read()
                except OSError as e:
                    self.send_error(502, str(e))
                    return
                finally:
                    tracker.close()
                try:
                    self.send_response(status)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the client gave up waiting, as a stopping client may

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/announce" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Bench:
    def __init__(self, swarm, s, published, torrent_base_url, args):
        self.swarm = swarm
        self.s = s
        self.published = published
        self.torrent_base_url = torrent_base_url
        self.args = args
        self.size = args.size_mib * MiB
        self.seed_rate = int(args.seed_rate_mib * MiB)
        self.relays = []

    def leech_addresses(self):
        if self.args.one_address:
            return ["127.0.0.1"] * self.args.leeches
        return ["127.0.0.%d" % (2 + i) for i in range(self.args.leeches)]

    def run(self, kind):
        s, swarm = self.s, self.swarm
        s.restart_tracker(self.published)
        seed_options = ["--limits-on-loopback"]
        if not self.args.one_address:
            seed_options.append("--one-connection-per-address")
        if self.args.count_repeats:
            seed_options.append("--count-repeats")
        seed, _ = s.lt_peer("seed-" + kind, self.published.torrent, self.published.seed_dir, seed=True,
                            upload_limit=self.seed_rate, max_seconds=self.args.timeout + 120, options=seed_options)
        s.wait_for_seeds(self.published, 1)
        mix = kind.split("+")
        leeches = []
        for i, address in enumerate(self.leech_addresses()):
            name = "%s-%d" % (kind, i + 1)
            leeches.append(Leech(mix[i % len(mix)], name, address, s.folder(name)))
        run = Run(kind, leeches)
        try:
            argvs = [KINDS[leech.kind][0](self, leech.kind, leech) for leech in leeches]
            started = time.monotonic()
            for leech, argv in zip(leeches, argvs):
                leech.process = s.start(leech.name, self.measured(leech, argv))
            self.wait_for_completion(run, started)
        finally:
            self.stop([l.process for l in leeches if l.process])
            seed.stop()
            for relay in self.relays:
                relay.close()
            self.relays = []
        run.seed_uploaded, run.seed_repeats = seed_totals(seed)
        for leech in leeches:
            leech.identical = os.path.exists(leech.target()) and swarm.same_bytes(self.published.payload,
                                                                                   leech.target())
            leech.cpu = measured_cpu(s.path(leech.name + ".rusage"))
            if not self.args.keep:
                shutil.rmtree(leech.folder, ignore_errors=True)  # the next kind's disk space
        if run.seed_uploaded is None:
            run.note = "the seed reported no totals"
        return run

    def wait_for_completion(self, run, started):
        deadline = started + self.args.timeout
        waiting = list(run.leeches)
        while waiting and time.monotonic() < deadline:
            for leech in list(waiting):
                if KINDS[leech.kind][1](self, leech):
                    leech.completed = time.monotonic() - started
                    waiting.remove(leech)
                elif leech.process.popen.poll() is not None:
                    run.note = "%s exited (status %s) before completing" % (leech.name, leech.process.popen.returncode)
                    sys.stderr.write(leech.process.output()[-3000:] + "\n")
                    return
            time.sleep(0.1)
        if waiting:
            run.note = "%d of %d leeches incomplete after %g s" % (len(waiting), len(run.leeches), self.args.timeout)
        else:
            run.time_to_all = max(l.completed for l in run.leeches)

    def measured(self, leech, argv):
        """argv under swarm_bench.py's measuring wrapper, which records the
        CPU time of the leech's process tree."""
        return [self.swarm.PYTHON, os.path.join(HERE, "swarm_bench.py"), "--rusage-to",
                self.s.path(leech.name + ".rusage"), "--"] + argv

    @staticmethod
    def stop(processes):
        """Signals every process group first, so they all wind down together."""
        for p in processes:
            if p.popen.poll() is None:
                try:
                    os.killpg(p.popen.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in processes:
            p.stop()


def prepare_qfdl(bench, kind, leech):
    s = bench.s
    torrent_dir = s.folder(os.path.join("torrents", leech.name))
    announce = bench.published.announce
    if not bench.args.one_address:
        relay = AnnounceRelay(int(announce.split(":")[2].split("/")[0]), leech.address)
        bench.relays.append(relay)
        announce = relay.url
    write_torrent_with_announce(bench.published.torrent, announce, os.path.join(torrent_dir, PAYLOAD + ".torrent"))
    source_url = "%s/torrents/%s/%s.data" % (bench.torrent_base_url, leech.name, PAYLOAD)
    # Resume data goes to each leech's own data folder, as on players' own machines.
    engine = ["--data_dir", s.folder(leech.name + "-data")]
    if kind == "qfdl":
        engine += ["--max_upload_rate", "0"]
    if bench.args.one_address:
        engine += ["--one_connection_per_ip", "0"]
    else:
        engine += ["--bind", leech.address, "--ip", leech.address]
    return [bench.args.cli, "--source-url", source_url, "--no-launch", leech.folder, "--"] + engine


def qfdl_completed(bench, leech):
    return any(line.startswith(QFDL_FINISHED) for line in leech.process.output().splitlines())


def prepare_aria2(bench, kind, leech):
    port = bench.swarm.free_port()
    marker = bench.s.path(leech.name + ".complete")
    hook = bench.s.path(leech.name + "-complete.sh")
    with open(hook, "w") as f:
        f.write('#!/bin/sh\n: > "%s"\n' % marker)
    os.chmod(hook, 0o755)
    extra = ["--seed-time=%d" % (bench.args.timeout / 60 + 10), "--seed-ratio=0.0",
             "--on-bt-download-complete=" + hook]
    if not bench.args.one_address:
        extra.append("--interface=" + leech.address)
    return bench.swarm.aria2_argv(bench.published.torrent, leech.folder, port, extra=extra)


def aria2_completed(bench, leech):
    return os.path.exists(bench.s.path(leech.name + ".complete"))


def prepare_libtorrent(bench, kind, leech):
    swarm = bench.swarm
    argv = [swarm.PYTHON, os.path.join(swarm.HERE, "lt_peer.py"), "--torrent", bench.published.torrent,
            "--dir", leech.folder, "--address", leech.address, "--port", str(swarm.free_port()),
            "--max-seconds", str(bench.args.timeout + 60)]
    if not bench.args.one_address:
        argv.append("--one-connection-per-address")
    return argv


def libtorrent_completed(bench, leech):
    return "complete" in leech.process.output().splitlines()


# kind -> (the leech's command line, whether the leech has completed)
KINDS = {
    "qfdl": (prepare_qfdl, qfdl_completed),
    "qfdl-default": (prepare_qfdl, qfdl_completed),
    "aria2": (prepare_aria2, aria2_completed),
    "libtorrent": (prepare_libtorrent, libtorrent_completed),
}


def write_torrent_with_announce(torrent, announce, out):
    """A copy of `torrent` with another announce URL: the same infohash."""
    import libtorrent as lt
    with open(torrent, "rb") as f:
        meta = lt.bdecode(f.read())
    meta[b"announce"] = announce.encode()
    with open(out, "wb") as f:
        f.write(lt.bencode(meta))


def seed_totals(seed):
    """The seed's payload uploaded and, when it counted them, its repeats (bytes)."""
    uploaded = repeats = None
    for line in seed.output().splitlines():
        if line.startswith("totals uploaded "):
            uploaded = int(line.split()[2])
        elif line.startswith("repeats "):
            repeats = int(line.split()[1])
    return uploaded, repeats


def measured_cpu(path):
    try:
        with open(path) as f:
            return json.load(f)["cpu"]
    except (OSError, ValueError, KeyError):
        return None


def addresses_usable(count):
    """Whether 127.0.0.2 ... can be bound here (Linux routes all of 127/8 to loopback)."""
    for i in range(count):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.%d" % (2 + i), 0))
            except OSError:
                return False
    return True


def missing_packages(kinds, cli):
    missing = []
    try:
        import libtorrent  # noqa: F401
    except ImportError:
        missing.append("python3-libtorrent (and run this with /usr/bin/python3, the Python that has it)")
    if shutil.which("opentracker") is None:
        missing.append("opentracker")
    if "aria2" in kinds and shutil.which("aria2c") is None:
        missing.append("aria2")
    if any(k.startswith("qfdl") for k in kinds) and not os.access(cli, os.X_OK):
        missing.append("%s (build it first: scripts/build, or pass --cli)" % cli)
    return missing


def stop_requested(*_):
    """A stop request ends the runs through the same clean-up as Ctrl-C."""
    raise KeyboardInterrupt


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


def print_table(runs, args):
    size = args.size_mib * MiB
    ideal = args.size_mib / args.seed_rate_mib
    base = next((r for r in runs if r.kind == "qfdl" and r.all_completed()), None)

    def ratio(value, base_value):
        if value is None or base_value is None or base_value == 0:
            return "-"
        return "%.2fx" % (value / base_value)

    def seed_load(r):
        return None if r.seed_uploaded is None else r.seed_uploaded / size

    def between_leeches(r):
        # Every byte a leech holds came from the seed or from another leech.
        if not r.all_completed() or r.seed_uploaded is None:
            return None
        return len(r.leeches) * size - r.seed_uploaded

    def fmt(value, pattern):
        return "-" if value is None else pattern % value

    head = ("kind", "completed", "time to all s", "/ideal", "seed load", "leech-to-leech MiB", "leech CPU s",
            "time/qfdl", "load/qfdl", "CPU/qfdl")
    rows = [head]
    for r in runs:
        done = sum(1 for l in r.leeches if l.completed is not None and l.identical)
        time_to_all = r.time_to_all if r.all_completed() else None
        rows.append((r.kind, "%d/%d" % (done, len(r.leeches)), fmt(time_to_all, "%.1f"),
                     ratio(time_to_all, ideal), fmt(seed_load(r), "%.2f"),
                     fmt(between_leeches(r) and between_leeches(r) / MiB, "%.0f"), fmt(r.cpu(), "%.1f"),
                     ratio(time_to_all, base and base.time_to_all), ratio(seed_load(r), base and seed_load(base)),
                     ratio(r.cpu(), base and base.cpu())))
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    for row in rows:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip())
    print("ideal time (size / seed rate): %.1f s" % ideal)
    for r in runs:
        mixed = "+" in r.kind
        times = " ".join(("%s " % l.kind if mixed else "")
                         + ("-" if l.completed is None else ("%.1f" % l.completed) + ("" if l.identical else "(bad)"))
                         for l in r.leeches)
        print("%s: leeches completed at %s s%s" % (r.kind, times, "; " + r.note if r.note else ""))
    for r in runs:
        if r.seed_repeats is not None and r.seed_uploaded:
            print("%s: the seed sent %.1f MiB again that it had sent before (%.0f %% of its upload)"
                  % (r.kind, r.seed_repeats / MiB, 100.0 * r.seed_repeats / r.seed_uploaded))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=128, help="payload size in MiB (default 128)")
    parser.add_argument("--seed-rate-mib", type=float, default=4.0,
                        help="the seed's upload limit in MiB/s (default 4)")
    parser.add_argument("--leeches", type=int, default=6, help="leeches per kind (default 6)")
    parser.add_argument("--kinds", default="qfdl,qfdl-default,aria2,libtorrent",
                        help="comma-separated client kinds, run one after another (default: all); "
                             "kinds joined with + make one mixed swarm")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds each kind may take (default 60 + twice the time the seed alone would take "
                             "to serve every leech)")
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "bin", "qfdl-cli"),
                        help="our console program, from an optimised build (default build/bin/qfdl-cli)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--count-repeats", action="store_true",
                        help="have the seed count the blocks it sent more than once (costs it some CPU)")
    args = parser.parse_args()
    kinds = args.kinds.split(",")
    unknown = {k for kind in kinds for k in kind.split("+")} - set(KINDS)
    if unknown:
        parser.error("unknown kinds: %s (known: %s)" % (", ".join(sorted(unknown)), ", ".join(KINDS)))
    if args.size_mib < 1 or args.leeches < 1 or args.leeches > 250 or args.seed_rate_mib <= 0:
        parser.error("--size-mib and --seed-rate-mib must be positive, --leeches 1 to 250")
    args.cli = os.path.abspath(args.cli)
    missing = missing_packages([k for kind in kinds for k in kind.split("+")], args.cli)
    if missing:
        sys.exit("swarm_offload.py: missing: %s\n(scripts/install-deps installs the packages)" % "; ".join(missing))
    if args.timeout is None:
        args.timeout = 60 + 2 * args.leeches * args.size_mib / args.seed_rate_mib
    args.one_address = not addresses_usable(args.leeches)

    import swarm

    signal.signal(signal.SIGTERM, stop_requested)
    print("load average before: %s" % load_average(), flush=True)
    if args.one_address:
        print("NOTE: cannot bind 127.0.0.2 and up here: every leech shares 127.0.0.1, and the rule of one "
              "connection per address is switched off in every client", flush=True)
    else:
        print("each leech on its own address (127.0.0.2 ...), the seed on 127.0.0.1; qfdl's tracker requests "
              "pass a relay that sends them from the leech's address", flush=True)
    runs = []
    with swarm.Swarm(keep=args.keep) as s:
        # Caught inside, so that leaving the swarm stops everything without dumping its logs.
        try:
            print("making a %d MiB payload and its torrent (256 KiB pieces) in %s" % (args.size_mib, s.dir), flush=True)
            published = s.publish(PAYLOAD, args.size_mib * MiB)
            base_url = s.http_server(s.dir)
            bench = Bench(swarm, s, published, base_url, args)
            for kind in kinds:
                print("%s: %d leeches, seed at %g MiB/s ..." % (kind, args.leeches, args.seed_rate_mib),
                      end=" ", flush=True)
                run = bench.run(kind)
                runs.append(run)
                print("done" if run.all_completed() else "FAILED: " + run.note, flush=True)
        except KeyboardInterrupt:
            runs = None
    if runs is None:
        print("\ninterrupted; every process stopped and the scratch folder removed", file=sys.stderr)
        return 130
    print("load average after: %s" % load_average())
    print()
    print_table(runs, args)
    return 0 if all(r.all_completed() for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
