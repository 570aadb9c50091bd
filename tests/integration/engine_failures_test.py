#!/usr/bin/python3
"""Our engine, through its entry and a recording host (qfdl_fetch), when
things go wrong: hostile peers, a killed process, a missing or refusing
tracker, no free port; and the host's view of a whole run."""
import os
import re
import signal
import socket
import subprocess
import unittest

import libtorrent as lt

import swarm
from swarm import FETCH, STAMP, field, fractions_done, lines, wait_until

MiB = 1024 * 1024
# The product's defaults; peers the engine meets at the same time have loopback addresses of their own.
ENGINE_ARGS = []


class EngineFailuresTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.home = self.swarm.folder("home")  # the engine keeps its fast-resume data here
        self.dest = self.swarm.folder("dest")

    def fetch(self, name, url, target, *options, extra=()):
        argv = [FETCH, url, target, "--max-seconds", "50"] + list(options) + ["--"] + ENGINE_ARGS + list(extra)
        return self.swarm.start(name, argv, env=dict(os.environ, HOME=self.home))

    def serve_torrent(self, torrent):
        return self.swarm.http_server(self.swarm.dir) + "/" + os.path.basename(torrent)

    def publish(self, size, **kw):
        self.published = self.swarm.publish("setup.bin", size, **kw)
        self.url = self.serve_torrent(self.published.torrent)
        self.target = os.path.join(self.dest, "setup.bin")
        return self.published

    def unpublished(self, size, announce_port, piece_size=256 * 1024):
        """A payload and its torrent announcing to `announce_port`, where no tracker runs yet."""
        announce = "http://127.0.0.1:%d/announce" % announce_port
        seed_dir = self.swarm.folder("seed")
        payload = swarm.make_payload(os.path.join(seed_dir, "setup.bin"), size)
        torrent = self.swarm.path("setup.bin.torrent")
        infohash = swarm.make_torrent(payload, announce, torrent, piece_size)
        self.url = self.serve_torrent(torrent)
        self.target = os.path.join(self.dest, "setup.bin")
        return swarm.Published("setup.bin", payload, seed_dir, torrent, infohash, announce)

    def assert_finished_cleanly(self, process, size, errors=()):
        self.assertEqual(process.wait(90), 0, process.output())
        out = process.output().splitlines()
        self.assertEqual(out[0], "active %d" % size, process.output())
        self.assertEqual(out.count("finish"), 1, process.output())
        self.assertEqual(out[-1], "returned")
        if errors is not None:
            reported = [re.sub("^error " + STAMP, "error ", l) for l in lines(process, "error")]
            self.assertEqual(reported, ["error " + e for e in errors])

    def fetched_bytes(self, process):
        """downTotal of the first report after the finish."""
        return int(field(lines(process, "display done=1 ")[0], "downTotal"))

    # A peer that sends garbled blocks is dropped after each bad piece and, after
    # bad data on three pieces with no good ones, refused for good; the honest
    # seed then delivers the whole file.
    def test_garbling_peer_is_kicked_and_banned(self):
        p = self.publish(4 * MiB, piece_size=32 * 1024)
        engine_port = swarm.free_port()
        engine = self.fetch("engine", self.url, self.target, "--max-seconds", "80",
                            extra=["--minport", str(engine_port), "--maxport", str(engine_port)])
        engine.wait_for_line("display done=0 activity=downloading", 30)
        hostile = self.swarm.start("corrupt-peer", [swarm.PYTHON, os.path.join(swarm.HERE, "corrupt_peer.py"),
                                                    "--torrent", p.torrent,
                                                    "--connect", "127.0.0.1:%d" % engine_port,
                                                    "--attempts", "8"])
        self.assertEqual(hostile.wait(60), 0, hostile.output())
        # Each time hung up on once the claimed piece (two blocks) failed; bad
        # data on three pieces and none good earns the ban.
        outcomes = hostile.output().splitlines()
        self.assertEqual(len(outcomes), 4, outcomes)
        for outcome in outcomes[:3]:
            self.assertRegex(outcome, r"^served [2-9]$", outcomes)
        self.assertEqual(outcomes[3], "refused")
        # A report printed while a bad piece was half in counts that half;
        # the first one printed after the peer is gone must count nothing.
        seen = len(fractions_done(engine))
        wait_until(lambda: len(fractions_done(engine)) > seen, 5, "a status report after the peer", engine)
        self.assertEqual(fractions_done(engine)[seen], 0.0, engine.output())

        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True, connect=["127.0.0.1:%d" % engine_port])
        self.assert_finished_cleanly(engine, 4 * MiB,
                                     errors=["piece %d failed hash check, re-downloading it" % i for i in range(3)])
        self.assertTrue(swarm.same_bytes(p.payload, self.target))

    # Killed without a chance to save fast-resume data, the next run finds the
    # pieces already on disk by hashing them and fetches only the rest.
    def test_restart_after_kill_fetches_only_missing_pieces(self):
        size = 24 * MiB
        p = self.publish(size)
        # libtorrent ignores its rate limits on the loopback network; aria2 keeps them.
        seed, _ = self.swarm.aria2("aria2-seed-slow", p.torrent, p.seed_dir, seed=True,
                                   extra=["--max-upload-limit=2M"])
        first = self.fetch("engine-1", self.url, self.target)
        wait_until(lambda: any(f >= 0.5 for f in fractions_done(first)), 40, "half the file", first)
        os.killpg(first.popen.pid, signal.SIGKILL)
        first.wait(10)
        reached = max(fractions_done(first))
        self.assertLess(reached, 1.0)
        seed.stop()
        resume_dir = os.path.join(self.home, ".bittorrent", "data", "resume")
        self.assertFalse(os.path.isdir(resume_dir) and os.listdir(resume_dir))

        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        second = self.fetch("engine-2", self.url, self.target)
        self.assert_finished_cleanly(second, size)
        self.assertTrue(swarm.same_bytes(p.payload, self.target))
        # Only what was not verified at the kill comes again (slack for blocks received twice).
        self.assertLessEqual(self.fetched_bytes(second), (1 - reached) * size + 4 * 256 * 1024, second.output())

    # No tracker at start: the engine reports and backs off, and its retry
    # a minute later finds the tracker and the seed.
    def test_tracker_down_at_start_then_up(self):
        port = swarm.free_port()
        p = self.unpublished(2 * MiB, port)
        engine = self.fetch("engine", self.url, self.target, "--max-seconds", "150")
        warning = engine.wait_for_line("error ", 30)
        self.assertRegex(warning, "^error " + STAMP + re.escape("Problem connecting to tracker - "))
        self.swarm.tracker([p.infohash], port)
        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        self.swarm.wait_for_seeds(p, 1)
        self.assert_finished_cleanly(engine, 2 * MiB, errors=None)
        for line in lines(engine, "error"):
            self.assertRegex(line, "^error " + STAMP + re.escape("Problem connecting to tracker - "))
        self.assertTrue(swarm.same_bytes(p.payload, self.target))

    # A tracker that refuses the torrent while no peer is connected ends the run.
    def test_tracker_failure_reason_without_peers_aborts(self):
        port = swarm.free_port()
        self.unpublished(1 * MiB, port)
        self.swarm.tracker(["00" * 20], port)  # our torrent is not on its whitelist
        engine = self.fetch("engine", self.url, self.target)
        self.assertEqual(engine.wait(40), 0, engine.output())
        out = engine.output().splitlines()
        errors = lines(engine, "error ")
        self.assertEqual(len(errors), 1, out)
        self.assertRegex(errors[0], "^error " + STAMP + re.escape(
            "Aborting the torrent as it was rejected by the tracker while not connected to any peers. "
            "Message from the tracker:     ") + ".+")
        self.assertEqual(out[-2:], ["display done=0 activity=shutting down fractionDone=0 downRate=absent "
                                    "upRate=absent seeds=absent peers=absent downTotal=absent", "returned"])
        self.assertNotIn("finish", out)
        self.assertNotIn("stop", out)

    # Every port of the range taken: the run ends before it starts.
    def test_no_free_listening_port(self):
        self.publish(1 * MiB)
        held = hold_port_range(3)
        first = held[0].getsockname()[1]
        try:
            engine = self.fetch("engine", self.url, self.target,
                                extra=["--minport", str(first), "--maxport", str(first + 2)])
            self.assertEqual(engine.wait(30), 0, engine.output())
        finally:
            for s in held:
                s.close()
        out = engine.output().splitlines()
        self.assertEqual(len(out), 2, out)
        self.assertTrue(out[0].startswith("error Couldn't open a listening port: "), out)
        self.assertGreater(len(out[0]), len("error Couldn't open a listening port: "), out)
        self.assertEqual(out[1], "returned")

    def mktorrent_folder(self):
        """A folder of three files (one empty, one in a subfolder) and its
        torrent made by mktorrent; returns (folder, torrent, total size)."""
        port = swarm.free_port()
        seed_dir = self.swarm.folder("seed")
        folder = os.path.join(seed_dir, "game")
        os.makedirs(os.path.join(folder, "data"))
        swarm.make_payload(os.path.join(folder, "setup.exe"), 3 * MiB + 17, seed=2)
        swarm.make_payload(os.path.join(folder, "data", "pack.bin"), 5 * MiB - 3, seed=3)
        open(os.path.join(folder, "readme.txt"), "wb").close()
        torrent = self.swarm.path("game.torrent")
        subprocess.run(["mktorrent", "-l", "18", "-a", "http://127.0.0.1:%d/announce" % port, "-o", torrent,
                        folder], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=60)
        infohash = str(lt.torrent_info(torrent).info_hashes().v1)
        self.swarm.tracker([infohash], port)
        published = swarm.Published("game", folder, seed_dir, torrent, infohash,
                                    "http://127.0.0.1:%d/announce" % port)
        return published, 8 * MiB + 14

    def assert_same_folder(self, expected, actual):
        for name in ("setup.exe", os.path.join("data", "pack.bin"), "readme.txt"):
            self.assertTrue(swarm.same_bytes(os.path.join(expected, name), os.path.join(actual, name)), name)

    def test_multifile_torrent_from_aria2_seed(self):
        p, size = self.mktorrent_folder()
        self.swarm.aria2("aria2-seed", p.torrent, p.seed_dir, seed=True)
        target = os.path.join(self.dest, "game")
        engine = self.fetch("engine", self.serve_torrent(p.torrent), target)
        self.assert_finished_cleanly(engine, size)
        self.assert_same_folder(p.payload, target)

    # Our engine between a libtorrent seed and an aria2 leech: everyone ends complete.
    def test_swarm_with_libtorrent_seed_and_aria2_leech(self):
        p, size = self.mktorrent_folder()
        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        stop = self.swarm.path("stop-engine")
        target = os.path.join(self.dest, "game")
        engine = self.fetch("engine", self.serve_torrent(p.torrent), target, "--stop-file", stop,
                            "--stop-when-finished", "1000000", extra=["--max_upload_rate", "0"])
        leech_dir = self.swarm.folder("leech")
        leech, _ = self.swarm.aria2("aria2-leech", p.torrent, leech_dir, address="127.0.0.2")
        self.assertEqual(leech.wait(60), 0, leech.output())
        engine.wait_for_line("finish", 60)
        open(stop, "w").close()
        self.assert_finished_cleanly(engine, size)
        self.assert_same_folder(p.payload, target)
        self.assert_same_folder(p.payload, os.path.join(leech_dir, "game"))

    # What the host sees over a whole run, in order.
    def test_status_sequence_seen_by_host(self):
        size = 3 * MiB
        p = self.publish(size)
        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        engine = self.fetch("engine", self.url, self.target, "--stop-when-finished", "2")
        self.assert_finished_cleanly(engine, size)
        out = engine.output().splitlines()
        self.assertEqual(out[0], "active %d" % size)
        self.assertEqual(out[1], "display done=0 activity=Initial startup fractionDone=0.000000 downRate=absent "
                                 "upRate=absent seeds=absent peers=absent downTotal=absent")
        finish = out.index("finish")
        self.assertTrue(all(l.startswith("display done=0 ") for l in out[1:finish]), out)
        after = out[finish + 1:-1]
        # The driver answers "stop" to the last report too.
        self.assertEqual(after[-3:], ["stop", "display done=1 activity=shutting down fractionDone=0 downRate=absent "
                                              "upRate=absent seeds=absent peers=absent downTotal=absent", "stop"])
        seeding = after[:-3]
        self.assertEqual(len(seeding), 3, after)
        self.assertTrue(all(l.startswith("display done=1 activity=seeding fractionDone=1 ") for l in seeding), after)
        self.assertTrue(swarm.same_bytes(p.payload, self.target))

    # The host hears of the completed state as soon as the download completes,
    # not a display interval later (the host stops the engine at a report).
    def test_completed_state_reported_at_once(self):
        size = 1 * MiB
        p = self.publish(size)
        self.swarm.lt_peer("lt-seed", p.torrent, p.seed_dir, seed=True)
        engine = self.fetch("engine", self.url, self.target, "--max-seconds", "40",
                            extra=["--display_interval", "3600"])
        self.assert_finished_cleanly(engine, size)
        out = engine.output().splitlines()
        reports = [l for l in out[out.index("finish") + 1:] if l.startswith("display ")]
        self.assertTrue(reports[0].startswith("display done=1 activity=seeding fractionDone=1 "), out)
        self.assertEqual(int(field(reports[0], "downTotal")), size)
        self.assertTrue(swarm.same_bytes(p.payload, self.target))


def hold_port_range(count):
    """Listening sockets on `count` consecutive ports of 127.0.0.1."""
    for _ in range(20):
        first = swarm.free_port()
        held = []
        try:
            for port in range(first, first + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", port))
                s.listen(1)
            return held
        except OSError:
            for s in held:
                s.close()
    raise AssertionError("no %d consecutive free ports" % count)


if __name__ == "__main__":
    unittest.main()
