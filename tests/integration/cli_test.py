#!/usr/bin/python3
"""qfdl-cli, the console front end, run in a pseudo-terminal as a user runs it:
it fetches an installer from a swarm on 127.0.0.1 (opentracker, the metainfo
over HTTP, libtorrent peers), shows its live status line, is cancelled with
Ctrl-C, resumes, and starts the installer in the chosen folder."""
import os
import re
import subprocess
import unittest

import swarm
from swarm import CANCEL_QUESTION, CLI, FINISH_PROMPT, LIVE_PERCENT, MARKER, Terminal, make_installer, shows_percent

MiB = 1024 * 1024
# qfdl-cli runs with the product's defaults; peers it meets at the same time
# have loopback addresses of their own.
ENGINE_ARGS = []


class CliTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.home = self.swarm.folder("home")  # the engine keeps its fast-resume data here
        self.folder = self.swarm.path("games", "my game")

    def publish(self, payload_size):
        """Publishes setup.sh: its seed copy, torrent, tracker and the HTTP
        server; returns the seed copy's folder."""
        seed_dir = self.swarm.folder("seed")
        self.installer = os.path.join(seed_dir, "setup.sh")
        make_installer(self.installer, payload_size)
        port = swarm.free_port()
        self.torrent = self.swarm.path("setup.sh.torrent")
        infohash = swarm.make_torrent(self.installer, "http://127.0.0.1:%d/announce" % port, self.torrent)
        self.swarm.tracker([infohash], port)
        # The installer's name is the source URL's last segment without its extension.
        self.source_url = self.swarm.http_server(self.swarm.dir) + "/setup.sh.data"
        return seed_dir

    def run_cli(self, *options):
        argv = [CLI, "--source-url", self.source_url] + list(options) + [self.folder] + ENGINE_ARGS
        terminal = Terminal(argv, dict(os.environ, HOME=self.home, TERM="xterm"))
        self.addCleanup(terminal.close)
        return terminal

    def downloaded(self):
        return os.path.join(self.folder, "setup.sh")

    def partial_peer(self):
        """A peer holding only the first 40 % of the installer: a run that
        meets no other peer is still downloading when the test acts on it
        (a libtorrent seed's upload limit does not hold on loopback)."""
        partial_dir = self.swarm.folder("partial")
        with open(self.installer, "rb") as whole, open(os.path.join(partial_dir, "setup.sh"), "wb") as part:
            part.write(whole.read(os.path.getsize(self.installer) * 4 // 10))
        return self.swarm.lt_peer("lt-partial", self.torrent, partial_dir, address="127.0.0.2")[0]

    def test_downloads_shows_progress_and_starts_installer_in_folder(self):
        seed_dir = self.publish(4 * MiB)
        self.partial_peer()
        cli = self.run_cli("--finish-when-done")
        cli.wait_for(shows_percent(lambda p: 0 < p < 100), 60, "status line with progress")
        self.swarm.lt_peer("lt-seed", self.torrent, seed_dir, seed=True)
        self.assertEqual(cli.wait_exit(90), 0, cli.text())
        self.assertTrue(swarm.same_bytes(self.installer, self.downloaded()))
        lines = cli.output.splitlines()
        self.assertIn(b"installer folder: " + self.folder.encode(), lines, cli.text())
        self.assertIn(MARKER, lines, cli.text())

    def test_enter_after_finish_starts_installer(self):
        seed_dir = self.publish(2 * MiB)
        self.swarm.lt_peer("lt-seed", self.torrent, seed_dir, seed=True)
        cli = self.run_cli()
        cli.wait_for(lambda out: FINISH_PROMPT in out, 60, "finish prompt")
        # It keeps seeding until Enter, and says so.
        cli.wait_for(lambda out: "已完成 (100%)".encode() in out, 20, "finished status")
        self.assertNotIn(MARKER, cli.output)
        cli.type(b"\n")
        self.assertEqual(cli.wait_exit(60), 0, cli.text())
        self.assertIn(MARKER, cli.output.splitlines(), cli.text())
        self.assertTrue(swarm.same_bytes(self.installer, self.downloaded()))

    def test_cancelled_run_resumes_in_same_folder(self):
        seed_dir = self.publish(8 * MiB)
        partial = self.partial_peer()

        first = self.run_cli("--finish-when-done")
        first.wait_for(shows_percent(lambda p: p >= 25), 60, "status at 25 %")
        first.type(b"\x03")
        first.wait_for(lambda out: out.endswith(CANCEL_QUESTION), 20, "cancel question")
        # Enter answers no: the status line comes back, and the run goes on
        # to ask again at the next Ctrl-C, where a second Ctrl-C answers yes.
        first.type(b"\n")
        answered = len(first.output)
        first.wait_for(lambda out: LIVE_PERCENT.search(out, answered), 20, "status after the answer no")
        first.type(b"\x03")
        first.wait_for(lambda out: out.endswith(CANCEL_QUESTION), 20, "cancel question")
        first.type(b"\x03")
        self.assertEqual(first.wait_exit(30), 1, first.text())
        reached = max(first.percentages())
        self.assertLess(reached, 100)
        self.assertNotIn(MARKER, first.output)
        partial.stop()

        # With no peer to fetch from, the second run's status shows what the
        # first run kept: found on disk, so only the rest is fetched.
        second = self.run_cli("--finish-when-done", "--no-launch")
        second.wait_for(shows_percent(lambda p: p > 0), 60, "status with the kept pieces")
        self.assertGreaterEqual(min(p for p in second.percentages() if p > 0), reached, second.text())
        self.swarm.lt_peer("lt-seed", self.torrent, seed_dir, seed=True)
        self.assertEqual(second.wait_exit(90), 0, second.text())
        self.assertTrue(swarm.same_bytes(self.installer, self.downloaded()))
        self.assertNotIn(MARKER, second.output)

    def test_missing_metainfo_is_shown_and_exits_1(self):
        # The HTTP server has no setup.sh.torrent.
        self.source_url = self.swarm.http_server(self.swarm.dir) + "/setup.sh.data"
        cli = self.run_cli()
        self.assertEqual(cli.wait_exit(60), 1, cli.text())
        # Shown on the status line, and again on its own line as the program ends.
        error = "(获取种子文件失败, 请稍候再试。\\([^\r\n]*404[^\r\n]*\\))\r\n".encode()
        on_status_line = re.findall(rb"\r\033\[K\[[#.]{20}\] " + error, cli.output)
        at_end = re.findall(rb"\n" + error, cli.output)
        self.assertEqual(len(on_status_line), 1, cli.text())
        self.assertEqual(at_end, on_status_line, cli.text())

    def test_bad_command_line_exits_2(self):
        a_file = self.swarm.path("a-file")
        open(a_file, "w").close()
        cases = [
            (["--bogus"], "qfdl-cli: unknown option --bogus\nusage: qfdl-cli "),
            (["--source-url"], "qfdl-cli: --source-url needs a URL\nusage: qfdl-cli "),
            (["one", "two"], "qfdl-cli: only one download folder can be given\nusage: qfdl-cli "),
            ([a_file], "qfdl-cli: %s is not a folder\n" % a_file),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                run = subprocess.run([CLI] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                                     env=dict(os.environ, HOME=self.home))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertTrue(run.stderr.decode().startswith(error), run.stderr)
                self.assertEqual(run.stdout, b"")


if __name__ == "__main__":
    unittest.main()
