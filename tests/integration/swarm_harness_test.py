#!/usr/bin/python3
"""Shows that the test swarm works on its own, before our engine joins it:
real seeds hand a small torrent to real leeches through opentracker."""
import os
import unittest
import urllib.request

import swarm

SIZE = 3 * 1024 * 1024 + 123  # a short last piece


class SwarmHarnessTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.published = self.swarm.publish("setup.bin", SIZE)

    def assert_received(self, folder):
        self.assertTrue(swarm.same_bytes(self.published.payload, os.path.join(folder, "setup.bin")))

    def test_libtorrent_seed_to_aria2_leech_through_tracker(self):
        p = self.published
        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        leech_dir = self.swarm.folder("aria2-leech")
        leech, _ = self.swarm.aria2("aria2-leech", p.torrent, leech_dir)
        self.assertEqual(leech.wait(50), 0, leech.output())
        self.assert_received(leech_dir)

    def test_aria2_seed_to_libtorrent_leech_through_tracker(self):
        p = self.published
        self.swarm.aria2("aria2-seed", p.torrent, p.seed_dir, seed=True)
        leech_dir = self.swarm.folder("lt-leech")
        leech, _ = self.swarm.lt_peer("lt-leech", p.torrent, leech_dir, exit_when_complete=True,
                                      max_seconds=50)
        self.assertEqual(leech.wait(55), 0, leech.output())
        self.assert_received(leech_dir)

    def test_http_server_serves_the_metainfo(self):
        base = self.swarm.http_server(self.swarm.dir)
        with urllib.request.urlopen(base + "/setup.bin.torrent", timeout=10) as reply:
            with open(self.published.torrent, "rb") as f:
                self.assertEqual(reply.read(), f.read())


if __name__ == "__main__":
    unittest.main()
