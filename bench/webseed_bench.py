#!/usr/bin/python3
"""Downloads one payload (default 1 GiB) from nginx alone over loopback with our
engine (the torrent names nginx as its web seed; no peer, no tracker), with
`curl -o` and with `aria2c` on the same URL, each into an empty folder, in
rounds (default 5; every client once per round, the order rotating), and prints
per client the median wall time with its range, CPU seconds, the nginx
worker's CPU seconds while it served that client, peak resident memory, byte
identity, and the ratio of each median to curl's. Server and client share the
machine's cores, so no client can finish sooner than the two CPU figures
spread over all cores (the "floor"); the SHA-1 check of every piece, which
curl does not do, raises ours.

  /usr/bin/python3 bench/webseed_bench.py [--size-mib 1024] [--rounds 5] [--bin build/bin]

Wall time runs from the client's start to its exit; our engine's includes
fetching the .torrent, the start of the torrent and the flush of the data to
the disk at the finish (the moment it reported the finish is printed too; the
test driver, like the console, stops the engine at the report that follows
it). On this VM the host takes back memory the guest has left free for a
while, and a run whose writes land on such memory pays seconds of host faults
(up to 3x its time), so each measured run follows an unmeasured one of the
same client, whose file, removed, leaves warm memory of the kinds that
client's own writes take; and the medians count, not single runs. Before
each run the disk cache is written out. Not part of the test command; note
`uptime` with the figures (printed before and after).
"""
import argparse
import collections
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1024 * 1024


class PeakMemory(threading.Thread):
    """Follows the peak resident memory (VmHWM) of a process, or of the
    largest of its descendants (the shell's child in curl+fsync), until it
    ends. The rusage figure would not do: a child's starts at the peak of this
    Python process, which it was forked from."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.kib = 0
        self.start()

    @staticmethod
    def peak(pid):
        """(VmHWM KiB or None once it has ended, child pids)."""
        try:
            with open("/proc/%d/status" % pid) as f:
                peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")]
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return None, []
        return (peak[0] if peak else None), children

    def run(self):
        while True:
            own, children = self.peak(self.pid)
            if own is None:  # ended (perhaps not yet reaped)
                return
            pending = children
            while pending:
                kib, more = self.peak(pending.pop())
                own = max(own, kib or 0)
                pending += more
            self.kib = max(self.kib, own)
            time.sleep(0.01)


Run = collections.namedtuple("Run", "status wall cpu rss same finished server_cpu")


class ServerCpu:
    """CPU seconds the nginx worker spends, read from /proc: the server runs on
    the same cores as the client, so a client's time cannot be shorter than
    its CPU and the server's shared over the cores."""

    def __init__(self, access_log):
        with open(os.path.join(os.path.dirname(access_log), "nginx.pid")) as f:
            master = int(f.read())
        with open("/proc/%d/task/%d/children" % (master, master)) as f:
            self.workers = [int(pid) for pid in f.read().split()]
        self.ticks_per_second = os.sysconf("SC_CLK_TCK")

    def seconds(self):
        total = 0
        for pid in self.workers:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total / self.ticks_per_second


def run(argv, env=None, cwd=None):
    """Runs argv to its end; returns (exit status, wall s, CPU s, peak RSS KiB,
    s until it printed the line "finish" or None)."""
    started = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, env=env, cwd=cwd)
    memory = PeakMemory(child.pid)
    finished = None
    for line in child.stdout:
        if finished is None and line.rstrip(b"\n") == b"finish":
            finished = time.monotonic() - started
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    memory.join()
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, wall, usage.ru_utime + usage.ru_stime, memory.kib, finished


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--variant", action="append", default=[], metavar="ARGS",
                        help="also run our engine with these engine arguments, e.g. '--max_web_seed_requests 1'")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    import swarm

    size = args.size_mib * MiB
    print("load average before: %s" % " ".join("%.2f" % x for x in os.getloadavg()), flush=True)
    with swarm.Swarm(keep=args.keep) as s:
        pub = s.folder("pub")
        payload = swarm.make_payload(os.path.join(pub, "setup.bin"), size)
        base, access_log = s.nginx(pub)
        server = ServerCpu(access_log)
        url = base + "/setup.bin"
        torrent = os.path.join(pub, "setup.bin.torrent")
        dead_tracker = "http://127.0.0.1:%d/announce" % swarm.free_port()
        subprocess.run([os.path.join(args.bin, "qfdl-maketorrent"), "--web-seed", url, "--output", torrent,
                        dead_tracker, payload], check=True, capture_output=True)
        def ours(extra):
            return lambda dest: [os.path.join(args.bin, "qfdl_fetch"), url + ".torrent",
                                 os.path.join(dest, "setup.bin"), "--max-seconds", "600", "--"] + extra.split()

        clients = [("qfdl", ours(""))] + [("qfdl " + v, ours(v)) for v in args.variant] + [
            ("curl", lambda dest: ["curl", "-s", "-o", os.path.join(dest, "setup.bin"), url]),
            # Like-for-like with our finish, which flushes the file to the disk.
            ("curl+fsync", lambda dest: ["sh", "-c", 'curl -s -o "$1" "$2" && sync "$1"', "sh",
                                         os.path.join(dest, "setup.bin"), url]),
            ("aria2c", lambda dest: ["aria2c", "-q", "--no-conf=true", "--file-allocation=none",
                                     "--allow-overwrite=true", "-d", dest, url]),
        ]
        def attempt(argv, tag, compare=True):
            os.sync()  # no client pays for writing out what came before it
            dest = s.folder("dest-" + tag)
            home = s.folder("home-" + tag)  # no resume data from an earlier run
            served_before = server.seconds()
            status, wall, cpu, rss, finished = run(argv(dest), env=dict(os.environ, HOME=home), cwd=dest)
            server_cpu = server.seconds() - served_before
            path = os.path.join(dest, "setup.bin")
            same = compare and os.path.exists(path) and swarm.same_bytes(payload, path)
            if os.path.exists(path):
                os.remove(path)
            return Run(status, wall, cpu, rss, same, finished, server_cpu)

        runs = {name: [] for name, _ in clients}
        for round_ in range(args.rounds):
            for i in ((round_ + k) % len(clients) for k in range(len(clients))):  # the order rotates
                name, argv = clients[i]
                # Unmeasured: its file, removed, leaves the measured run warm memory (see the top).
                attempt(argv, "%d-%d-first" % (round_, i), compare=False)
                r = attempt(argv, "%d-%d" % (round_, i))
                runs[name].append(r)
                print("round %d  %s: exit %d  %s  %.2f s  CPU %.2f s  server CPU %.2f s  peak RSS %.0f MiB%s" % (
                    round_ + 1, name, r.status, "identical" if r.same else "DIFFERENT", r.wall, r.cpu, r.server_cpu,
                    r.rss / 1024,
                    "" if r.finished is None else "  (finish reported at %.2f s)" % r.finished), flush=True)
    print("load average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    curl_wall = statistics.median(r.wall for r in runs["curl"])
    cores = os.cpu_count()
    print("median of %d rounds (floor: the client's and the server's CPU spread over all %d cores):" % (
        args.rounds, cores))
    for name, rs in runs.items():
        wall = statistics.median(r.wall for r in rs)
        cpu = statistics.median(r.cpu for r in rs)
        server_cpu = statistics.median(r.server_cpu for r in rs)
        floor = (cpu + server_cpu) / cores
        print("%s: %.2f s (%.2f-%.2f)  %.0f MB/s  CPU %.2f s  server CPU %.2f s  floor %.2f s (%.2fx curl)  "
              "peak RSS %.0f MiB  %.2fx curl" % (
                  name, wall, min(r.wall for r in rs), max(r.wall for r in rs), size / wall / 1e6, cpu, server_cpu,
                  floor, floor / curl_wall, max(r.rss for r in rs) / 1024, wall / curl_wall))
    return 0 if all(r.status == 0 and r.same for rs in runs.values() for r in rs) else 1


if __name__ == "__main__":
    sys.exit(main())
