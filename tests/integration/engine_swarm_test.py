#!/usr/bin/python3
"""Our engine, through its entry and a recording host (qfdl_fetch), in a swarm
of real programs on 127.0.0.1: opentracker, libtorrent and aria2 peers, the
metainfo served over HTTP."""
import os
import time
import unittest

import swarm
from swarm import FETCH, lines

MiB = 1024 * 1024
# Peers that serve the engine at the same time have loopback addresses of their own.
ENGINE_ARGS = []


def fractions(process):
    """fractionDone of every status report while downloading."""
    out = []
    for l in lines(process, "display done=0 activity=downloading"):
        out.append(float(l.split("fractionDone=")[1].split()[0]))
    return out


class EngineSwarmTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.home = self.swarm.folder("home")  # the engine keeps its fast-resume data here
        self.dest = self.swarm.folder("dest")

    def fetch(self, name, url, target, *options, extra=ENGINE_ARGS):
        argv = [FETCH, url, target, "--max-seconds", "50"] + list(options) + ["--"] + list(extra)
        return self.swarm.start(name, argv, env=dict(os.environ, HOME=self.home))

    def publish(self, size, **kw):
        self.published = self.swarm.publish("setup.bin", size, **kw)
        self.url = self.swarm.http_server(self.swarm.dir) + "/setup.bin.torrent"
        self.target = os.path.join(self.dest, "setup.bin")
        return self.published

    def assert_finished_cleanly(self, process, size):
        self.assertEqual(process.wait(60), 0, process.output())
        out = process.output().splitlines()
        self.assertEqual(out[0], "active %d" % size, process.output())
        self.assertIn("finish", out)
        self.assertEqual(out[-1], "returned")
        self.assertEqual(lines(process, "error"), [])

    def download_from_libtorrent_seed(self, size):
        p = self.publish(size)
        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        engine = self.fetch("engine", self.url, self.target)
        self.assert_finished_cleanly(engine, size)
        self.assertTrue(swarm.same_bytes(p.payload, self.target))
        # After the finish the reports carry done=1 and the host's finished state.
        self.assertTrue(lines(engine, "display done=1 activity=seeding fractionDone=1 "), engine.output())

    def test_downloads_8_mib_from_libtorrent_seed(self):
        self.download_from_libtorrent_seed(8 * MiB)

    def test_downloads_64_mib_from_libtorrent_seed(self):
        self.download_from_libtorrent_seed(64 * MiB + 1000)

    def test_downloads_from_aria2_seed(self):
        p = self.publish(16 * MiB)
        self.swarm.aria2("aria2-seed", p.torrent, p.seed_dir, seed=True)
        engine = self.fetch("engine", self.url, self.target)
        self.assert_finished_cleanly(engine, 16 * MiB)
        self.assertTrue(swarm.same_bytes(p.payload, self.target))

    def test_downloads_from_two_seeds_at_once(self):
        p = self.publish(32 * MiB)
        self.swarm.aria2("aria2-seed", p.torrent, p.seed_dir, seed=True, address="127.0.0.2")
        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        # The engine's first announce then returns both seeds.
        self.swarm.wait_for_seeds(p, 2)
        engine = self.fetch("engine", self.url, self.target)
        self.assert_finished_cleanly(engine, 32 * MiB)
        self.assertTrue(swarm.same_bytes(p.payload, self.target))

    def seed_to(self, start_leech, leech_first=False):
        p = self.publish(6 * MiB + 5)
        # The complete file is already in the target folder: the start-up check finds it.
        os.link(p.payload, self.target)
        stop = self.swarm.path("stop-engine")
        leech_dir = self.swarm.folder("leech")
        if leech_first:
            leech = start_leech(p, leech_dir)
        # The default upload cap (20 kB/s) would make this test take minutes.
        engine = self.fetch("engine", self.url, self.target, "--stop-file", stop,
                            "--stop-when-finished", "1000000", extra=ENGINE_ARGS + ["--max_upload_rate", "0"])
        if not leech_first:
            leech = start_leech(p, leech_dir)
        # Unchoked within the choker's first 10-second round, then a few seconds of transfer.
        received = os.path.join(leech_dir, "setup.bin")
        deadline = time.monotonic() + 30
        while leech.popen.poll() is None and time.monotonic() < deadline:
            if os.path.exists(received) and swarm.same_bytes(p.payload, received):
                break
            time.sleep(0.2)
        self.assertTrue(os.path.exists(received) and swarm.same_bytes(p.payload, received), leech.output())
        open(stop, "w").close()
        self.assert_finished_cleanly(engine, 6 * MiB + 5)
        # Found complete at start: finished before any downloading report.
        self.assertEqual(fractions(engine), [])

    def test_seeds_complete_file_to_libtorrent_leech(self):
        self.seed_to(lambda p, d: self.swarm.lt_peer("lt-leech", p.torrent, d, exit_when_complete=True,
                                                     max_seconds=28)[0])

    def test_seeds_complete_file_to_transmission_leech(self):
        def start_leech(p, d):
            leech, _ = self.swarm.transmission("transmission-leech", p.torrent, d)
            # It only accepts connections: our first announce must already list it.
            self.swarm.wait_for_seeds(p, 1, kind=b"incomplete")
            return leech
        self.seed_to(start_leech, leech_first=True)

    # aria2 announces its new pieces with repeated bitfields: a late bitfield
    # must count as haves, not close the connection.
    def test_seeds_complete_file_to_aria2_leech(self):
        self.seed_to(lambda p, d: self.swarm.aria2("aria2-leech", p.torrent, d)[0])

    def test_metainfo_404_is_reported_and_download_returns(self):
        self.publish(1 * MiB)
        engine = self.fetch("engine", self.url.replace("setup.bin.torrent", "missing.torrent"), self.target)
        self.assertEqual(engine.wait(30), 0, engine.output())
        out = engine.output().splitlines()
        self.assertEqual(len(out), 2, out)
        self.assertTrue(out[0].startswith("error 获取种子文件失败, 请稍候再试。("), out)
        self.assertTrue(out[0].endswith(")"), out)
        self.assertIn("404", out[0])
        self.assertEqual(out[1], "returned")

    def test_resumes_after_cancel(self):
        size = 48 * MiB
        p = self.publish(size)
        # The first run can only get the first 40 % (all a partial peer has),
        # and is cancelled at 30 % or more.
        partial_dir = self.swarm.folder("partial")
        with open(p.payload, "rb") as whole, open(os.path.join(partial_dir, "setup.bin"), "wb") as part:
            part.write(whole.read(size * 4 // 10))
        self.swarm.lt_peer("lt-partial", p.torrent, partial_dir, address="127.0.0.2")
        first = self.fetch("engine-1", self.url, self.target, "--stop-at-fraction", "0.3")
        self.assertEqual(first.wait(60), 0, first.output())
        self.assertNotIn("finish", first.output().splitlines())
        reached = max(fractions(first))
        self.assertGreaterEqual(reached, 0.3)
        self.assertLessEqual(reached, 0.4)

        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        second = self.fetch("engine-2", self.url, self.target)
        self.assert_finished_cleanly(second, size)
        self.assertTrue(swarm.same_bytes(p.payload, self.target))
        # The second run starts from what the first one kept: it fetches only the rest.
        finished = lines(second, "display done=1 activity=seeding")[0]
        fetched = int(finished.split("downTotal=")[1].split()[0])
        self.assertLessEqual(fetched, (1 - reached + 0.02) * size, finished)

if __name__ == "__main__":
    unittest.main()
