#!/usr/bin/python3
"""Times one download by our engine from a libtorrent seed through
opentracker on 127.0.0.1, and reports wall time, peak memory and the longest
run of status reports without progress (a stall shows up there).

  /usr/bin/python3 measure_download.py SIZE_MIB [QFDL_FETCH]

Use a Release build of qfdl_fetch for figures worth comparing.
"""
import os
import sys
import time

import swarm


def main():
    size = int(sys.argv[1]) * 1024 * 1024
    fetch = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.environ.get("QFDL_BIN", "build/bin"), "qfdl_fetch")
    with swarm.Swarm() as s:
        piece_size = 1 << 20 if size >= (256 << 20) else 256 * 1024
        p = s.publish("setup.bin", size, piece_size=piece_size)
        s.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True, max_seconds=600)
        url = s.http_server(s.dir) + "/setup.bin.torrent"
        target = os.path.join(s.folder("dest"), "setup.bin")
        env = dict(os.environ, HOME=s.folder("home"))
        started = time.monotonic()
        engine = s.start("engine", ["/usr/bin/time", "-v", fetch, url, target, "--max-seconds", "500"], env=env)
        status = engine.wait(520)
        elapsed = time.monotonic() - started
        out = engine.output().splitlines()
        reports = [l.split("fractionDone=")[1].split()[0] for l in out
                   if l.startswith("display done=0 activity=downloading")]
        longest = run = 0
        for a, b in zip(reports, reports[1:]):
            run = run + 1 if a == b else 0
            longest = max(longest, run)
        peak = [l.split(":")[1].strip() for l in out if "Maximum resident set size" in l]
        print("exit %d, %.1f s for %d MiB (%.0f MB/s), peak RSS %s kB, finished %s, identical %s, "
              "longest stall %d reports" % (status, elapsed, size >> 20, size / elapsed / 1e6,
                                            peak[0] if peak else "?", "finish" in out,
                                            swarm.same_bytes(p.payload, target), longest))


if __name__ == "__main__":
    main()
