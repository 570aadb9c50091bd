#!/usr/bin/python3
"""Times our engine's check of a complete payload against `openssl dgst -sha1`
on the same file, with the file in the page cache for both, and measures how
the check keeps the display alive: the longest gap between two status reports
while it runs, and how long a stop takes to end the program.

  /usr/bin/python3 bench/check_bench.py [--size-mib 1024] [--fetch build/bin/qfdl_fetch]

Our engine runs from an empty settings folder, so it has no resume data and
hashes every byte; it stops as soon as it reports the download finished.
bench/swarm_bench.py runs the same measurement on the file it downloaded.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1024 * 1024

DISPLAY = re.compile(r"^display done=(\d+) activity=(.*) fractionDone=(\S+)")


class CheckResult:
    def __init__(self):
        self.openssl_wall = None
        self.openssl_cpu = None
        self.check_wall = None       # start to the finish report
        self.check_cpu = None        # CPU seconds of the whole run
        self.check_reports = 0       # status reports while checking
        self.first_report = None     # seconds from the start to the first of them
        self.longest_gap = None      # between two of them, or the last and the finish
        self.stop_to_exit = None     # from answering stop during the check to the exit
        self.note = ""

    @property
    def ratio(self):
        if self.openssl_wall and self.check_wall is not None:
            return self.check_wall / self.openssl_wall
        return None


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MiB):
            pass


def settle(path):
    """Writes a freshly made file out to disk: the engine flushes its data
    files before it reports a download finished, which would otherwise time
    the write-back of the whole payload."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_lines(argv, env, bound):
    """Runs argv; returns (exit status, [(seconds since start, line)], CPU seconds)."""
    cpu_before = children_cpu()
    started = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    lines = []
    for line in process.stdout:
        lines.append((time.monotonic() - started, line.rstrip("\n")))
        if time.monotonic() - started > bound:
            process.kill()
            break
    status = process.wait()
    lines.append((time.monotonic() - started, "exit %d" % status))
    return status, lines, children_cpu() - cpu_before


def openssl_time(path):
    """Wall and CPU seconds of `openssl dgst -sha1` on the file."""
    cpu_before = children_cpu()
    started = time.monotonic()
    subprocess.run(["openssl", "dgst", "-sha1", path], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started, children_cpu() - cpu_before


def measure_check(fetch, url, target, scratch, bound=600):
    """Checks the complete file `target` of the torrent at `url` with our
    engine and with openssl; `scratch` is a folder for settings folders."""
    result = CheckResult()
    settle(target)
    warm(target)
    result.openssl_wall, result.openssl_cpu = openssl_time(target)

    def engine(name, extra):
        home = os.path.join(scratch, name)
        os.makedirs(home, exist_ok=True)
        argv = [fetch, url, target, "--max-seconds", str(bound)] + extra
        return timed_lines(argv, dict(os.environ, HOME=home), bound + 10)

    warm(target)
    status, lines, cpu = engine("check-home", ["--stop-when-finished", "0"])
    finish = next((t for t, line in lines if line == "finish"), None)
    if finish is None:
        result.note = "the check did not finish (exit status %d)" % status
        return result
    result.check_wall = finish
    result.check_cpu = cpu
    reports = [t for t, line in lines if (m := DISPLAY.match(line)) and m.group(2) == "checking existing file"]
    result.check_reports = len(reports)
    if reports:
        marks = reports + [finish]
        result.longest_gap = max(b - a for a, b in zip(marks, marks[1:]))
        result.first_report = reports[0]

    warm(target)
    status, lines, _ = engine("stop-home", ["--stop-at-fraction", "0.3"])
    # Only a stop answered to a report of the running check counts.
    for (_, before), (t, line) in zip(lines, lines[1:]):
        if line == "stop":
            m = DISPLAY.match(before)
            if m and m.group(2) == "checking existing file":
                result.stop_to_exit = lines[-1][0] - t
            break
    return result


def report(result, size):
    print("check of a complete %d MiB file (page cache warm):" % (size // MiB))
    if result.note:
        print("  FAILED: %s" % result.note)
        return
    print("  openssl dgst -sha1     %.2f s, CPU %.2f s" % (result.openssl_wall, result.openssl_cpu))
    print("  qfdl check to finish   %.2f s (%.2fx openssl), CPU %.2f s" % (result.check_wall, result.ratio,
                                                                          result.check_cpu))
    if result.check_reports:
        print("  %d status reports while checking, the first after %.2f s; longest gap after one: %.2f s"
              % (result.check_reports, result.first_report, result.longest_gap))
    else:
        print("  no status report while checking")
    if result.stop_to_exit is None:
        print("  stop during the check: not reached")
    else:
        print("  stop during the check to exit: %.2f s" % result.stop_to_exit)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024, help="payload size in MiB (default 1024)")
    parser.add_argument("--fetch", default=os.path.join(ROOT, "build", "bin", "qfdl_fetch"),
                        help="our engine's driver, from an optimised build (default build/bin/qfdl_fetch)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    if not os.access(args.fetch, os.X_OK):
        parser.error("%s is not an executable: build first (scripts/build) or pass --fetch" % args.fetch)
    fetch = os.path.abspath(args.fetch)
    size = args.size_mib * MiB

    sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
    import swarm

    print("load average before: %s" % " ".join("%.2f" % x for x in os.getloadavg()), flush=True)
    with swarm.Swarm(keep=args.keep) as s:
        piece_size = MiB if size >= 256 * MiB else 256 * 1024
        published = s.publish("setup.bin", size, piece_size=piece_size)
        url = s.http_server(s.dir) + "/setup.bin.torrent"
        result = measure_check(fetch, url, published.payload, s.folder("check"))
    print("load average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    report(result, size)
    return 0 if not result.note else 1


if __name__ == "__main__":
    sys.exit(main())
