#!/usr/bin/python3
"""Our engine's requests against real seeds that keep only so many of them or
stop answering: every download completes, byte-identical, and a frozen seed's
blocks come from another seed within seconds, not at the idle scan."""
import os
import signal
import time
import unittest

import swarm
from swarm import FETCH

MiB = 1024 * 1024
# The idle scan closes a connection that sent nothing for socket_timeout (300 s).
IDLE_SCAN_SECONDS = 300


def fractions(process):
    """fractionDone of every status report while downloading."""
    return [float(l.split("fractionDone=")[1].split()[0]) for l in process.output().splitlines()
            if l.startswith("display done=0 activity=downloading")]


class RequestPipelineTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)

    def fetch(self, name, torrent, target, max_seconds):
        url = self.swarm.http_server(os.path.dirname(torrent)) + "/" + os.path.basename(torrent)
        argv = [FETCH, url, target, "--max-seconds", str(max_seconds)]
        return self.swarm.start(name, argv, env=dict(os.environ, HOME=self.swarm.folder("home-" + name)))

    def assert_complete(self, engine, payload, target, bound):
        self.assertEqual(engine.wait(bound), 0, engine.output()[-3000:])
        self.assertIn("finish", engine.output().splitlines(), engine.output()[-3000:])
        self.assertTrue(swarm.same_bytes(payload, target))

    # libtorrent drops requests past max_allowed_in_request_queue; a backlog
    # (and its per-piece burst) past it used to freeze these downloads.
    def test_seeds_that_keep_few_requests(self):
        size = 64 * MiB
        s = self.swarm
        payload = swarm.make_payload(os.path.join(s.folder("seed"), "setup.bin"), size)
        announce = "http://127.0.0.1:%d/announce" % swarm.free_port()
        torrents = {}
        for piece_mib in (1, 4, 16):
            torrent = s.path("setup-%d.torrent" % piece_mib)
            torrents[piece_mib] = swarm.Published("setup.bin", payload, s.folder("seed"), torrent,
                                                  swarm.make_torrent(payload, announce, torrent, piece_mib * MiB),
                                                  announce)
        s.tracker([p.infohash for p in torrents.values()], int(announce.split(":")[2].split("/")[0]))
        for queue in (250, 500):
            for piece_mib, published in torrents.items():
                with self.subTest(queue=queue, piece_mib=piece_mib):
                    s.restart_tracker(published)
                    name = "q%d-p%d" % (queue, piece_mib)
                    seed, _ = s.lt_peer("seed-" + name, published.torrent, published.seed_dir, seed=True,
                                        options=["--request-queue", str(queue)])
                    target = os.path.join(s.folder("dest-" + name), "setup.bin")
                    engine = self.fetch(name, published.torrent, target, 60)
                    try:
                        self.assert_complete(engine, payload, target, 70)
                    finally:
                        seed.stop()
                        engine.stop()
                        if os.path.exists(target):
                            os.remove(target)

    # One of two seeds freezes mid-download holding our requests: they time
    # out and the other seed serves them, long before the idle scan would
    # close the frozen connection.
    def test_frozen_seed_gives_way_to_the_other(self):
        size = 16 * MiB
        p = self.swarm.publish("setup.bin", size)
        slow = ["--limits-on-loopback"]  # each seed gives 1 MiB/s, so the download lasts
        frozen, _ = self.swarm.lt_peer("seed-frozen", p.torrent, p.seed_dir, seed=True, upload_limit=MiB,
                                       options=slow)
        self.addCleanup(os.killpg, frozen.popen.pid, signal.SIGCONT)  # lets stop() end it
        # An address of its own: we keep one connection per address.
        self.swarm.lt_peer("seed-live", p.torrent, p.seed_dir, seed=True, upload_limit=MiB, options=slow,
                           address="127.0.0.2")
        self.swarm.wait_for_seeds(p, 2)
        target = os.path.join(self.swarm.folder("dest"), "setup.bin")
        engine = self.fetch("engine", p.torrent, target, 200)
        deadline = time.monotonic() + 60
        while not any(f >= 0.3 for f in fractions(engine)):
            self.assertIsNone(engine.popen.poll(), engine.output()[-3000:])
            self.assertLess(time.monotonic(), deadline, "no 30 % within a minute:\n" + engine.output()[-3000:])
            time.sleep(0.1)
        os.killpg(frozen.popen.pid, signal.SIGSTOP)
        self.assertLess(max(fractions(engine)), 0.9)
        self.assert_complete(engine, p.payload, target, IDLE_SCAN_SECONDS // 3)


if __name__ == "__main__":
    unittest.main()
