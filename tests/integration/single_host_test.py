#!/usr/bin/python3
"""The product with its default options on one host, as a publisher testing
on one machine runs it: opentracker, one seed and qfdl-cli all on 127.0.0.1.
The tracker lists the downloader its own address next to the seed's, so the
one-connection-per-address rule meets our own connection to ourselves first."""
import os
import unittest

import swarm

KiB = 1024
RUNS = 10


class SingleHostTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        seed_dir = self.swarm.folder("seed")
        self.installer = os.path.join(seed_dir, "setup.sh")
        swarm.make_installer(self.installer, 512 * KiB)
        port = swarm.free_port()
        self.torrent = self.swarm.path("setup.sh.torrent")
        self.published = swarm.Published("setup.sh", self.installer, seed_dir, self.torrent,
                                          swarm.make_torrent(self.installer, "http://127.0.0.1:%d/announce" % port,
                                                             self.torrent, 64 * KiB),
                                          "http://127.0.0.1:%d/announce" % port)
        self.swarm.tracker([self.published.infohash], port)
        self.source_url = self.swarm.http_server(self.swarm.dir) + "/setup.sh.data"

    def download_with_defaults(self, runs):
        """Runs qfdl-cli with no engine option `runs` times, each into a fresh
        folder with fresh resume data; every run must finish."""
        for run in range(runs):
            with self.subTest(run=run):
                folder = self.swarm.path("run-%d" % run, "game")
                home = self.swarm.folder("home-%d" % run)
                argv = [swarm.CLI, "--source-url", self.source_url, "--finish-when-done", folder]
                terminal = swarm.Terminal(argv, dict(os.environ, HOME=home, TERM="xterm"))
                self.addCleanup(terminal.close)
                self.assertEqual(terminal.wait_exit(60), 0, terminal.text())
                self.assertTrue(swarm.same_bytes(self.installer, os.path.join(folder, "setup.sh")))
                self.assertIn(swarm.MARKER, terminal.output.splitlines(), terminal.text())

    def test_from_libtorrent_seed(self):
        self.swarm.lt_peer("lt-seed", self.torrent, self.published.seed_dir, seed=True)
        self.swarm.wait_for_seeds(self.published, 1)
        self.download_with_defaults(RUNS)

    def test_from_aria2_seed(self):
        self.swarm.aria2("aria2-seed", self.torrent, self.published.seed_dir, seed=True)
        self.swarm.wait_for_seeds(self.published, 1)
        self.download_with_defaults(3)

    # One run: transmission refuses every connection from an address while a
    # handshake from it is pending, and a finished run's last announce dials
    # it once more just before that run exits.
    def test_from_transmission_seed(self):
        self.swarm.transmission("transmission-seed", self.torrent, self.published.seed_dir)
        self.swarm.wait_for_seeds(self.published, 1)
        self.download_with_defaults(1)


if __name__ == "__main__":
    unittest.main()
