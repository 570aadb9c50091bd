#!/usr/bin/python3
"""qfdl-cli killed with SIGKILL at random moments (while it fetches the
metainfo, checks what is on disk, downloads, writes its resume file on the
way out, seeds) and started again each time; and a download that runs out of
disk space. Either way the installer ends up byte-identical, and what was
verified once is not fetched again: the seed sends, over all runs, less than
1.1 times the installer's size. A second copy started on the same folder
refuses and leaves the first one's download alone.

The only peer is a libtorrent seed behind a proxy that counts and paces what
the seed sends, so the download lasts long enough to be interrupted; a tiny
tracker hands out the proxy's address."""
import http.server
import os
import random
import re
import shutil
import signal
import sys
import socket
import struct
import subprocess
import threading
import time
import unittest

import swarm

MiB = 1024 * 1024
SIZE = 24 * MiB
BUDGET = 1.1  # times SIZE, all runs together
RATE = 2 * MiB  # bytes per second the proxy lets through: a status line every 4 %
SEED = int(os.environ.get("QFDL_KILL_SEED", "20261216"))
ACTIVITY = re.compile(rb"\((\d+(?:\.\d+)?)%\)")


class PacedProxy:
    """Forwards every connection to the seed's port, passing what the seed
    sends at RATE and counting it."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.sent_by_seed = 0
        self.lock = threading.Lock()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            seed = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pump, args=(client, seed, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(seed, client, True), daemon=True).start()

    def _pump(self, source, sink, from_seed):
        started = time.monotonic()
        passed = 0
        try:
            while True:
                data = source.recv(16384)
                if not data:
                    break
                if from_seed:
                    passed += len(data)
                    with self.lock:
                        self.sent_by_seed += len(data)
                    ahead = passed / RATE - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def stop(self):
        self.stopped = True
        self.server.close()


class ProxyTracker:
    """Answers every announce with the proxy as the only peer, except the
    seed's own (it must not dial itself through the proxy)."""

    def __init__(self, proxy_port, seed_port):
        answer_peers = struct.pack(">4sH", socket.inet_aton("127.0.0.1"), proxy_port)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                peers = b"" if "port=%d&" % seed_port in self.path + "&" else answer_peers
                body = b"d8:intervali1800e5:peers%d:%se" % (len(peers), peers)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client killed in the middle of its announce

        self.server = Server(("127.0.0.1", 0), Handler)
        self.announce = "http://127.0.0.1:%d/announce" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def percent(output):
    """The highest share done that the status line has shown (a failed run
    shows 0 % at its end)."""
    return max((float(p) for p in ACTIVITY.findall(output)), default=0.0)


class CrashSafetyTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.home = self.swarm.folder("home")  # the engine's resume data
        self.folder = self.swarm.path("games", "my game")
        seed_dir = self.swarm.folder("seed")
        self.installer = os.path.join(seed_dir, "setup.sh")
        swarm.make_installer(self.installer, SIZE)
        # The seed first, on a port the tracker must know before the torrent exists.
        seed_port = swarm.free_port()
        self.proxy = PacedProxy(seed_port)
        self.addCleanup(self.proxy.stop)
        tracker = ProxyTracker(self.proxy.port, seed_port)
        self.addCleanup(tracker.stop)
        self.torrent = self.swarm.path("setup.sh.torrent")
        swarm.make_torrent(self.installer, tracker.announce, self.torrent)
        self.swarm.start("lt-seed", [swarm.PYTHON, os.path.join(swarm.HERE, "lt_peer.py"), "--torrent", self.torrent,
                                     "--dir", seed_dir, "--port", str(seed_port), "--seed", "--max-seconds", "600"])
        swarm.wait_for_port(seed_port, 20)
        self.source_url = self.swarm.http_server(self.swarm.dir) + "/setup.sh.data"
        self.downloaded = os.path.join(self.folder, "setup.sh")

    def start_cli(self, *options, wrapper=()):
        argv = list(wrapper) + [swarm.CLI, "--source-url", self.source_url] + list(options) + [self.folder]
        terminal = swarm.Terminal(argv, dict(os.environ, HOME=self.home, TERM="xterm"))
        self.addCleanup(terminal.close)
        return terminal

    def kill(self, cli):
        os.kill(cli.pid, signal.SIGKILL)
        cli.wait_exit(20)

    def finish(self, *wrapper):
        """A last run to the end; checks the result and the bytes fetched."""
        cli = self.start_cli("--finish-when-done", "--no-launch", wrapper=wrapper)
        self.assertEqual(cli.wait_exit(120), 0, cli.text())
        self.assertTrue(swarm.same_bytes(self.installer, self.downloaded))
        sys.stderr.write("the seed sent %d bytes for %d\n" % (self.proxy.sent_by_seed, SIZE))
        self.assertLess(self.proxy.sent_by_seed, BUDGET * SIZE)

    def test_killed_at_twenty_random_moments_loses_nothing_verified(self):
        rnd = random.Random(SEED)
        # Where each kill aims, in order: the metainfo fetch and the first
        # moments, the initial check, the download, the resume file written
        # on the way out after a stop request, and seeding.
        moments = (["start"] * 3 + ["check"] * 3 + ["download"] * 10 + ["stopping"] * 2)
        rnd.shuffle(moments)
        moments += ["seeding"] * 2
        reached = 0.0
        for moment in moments:
            seeding = moment == "seeding"
            cli = self.start_cli() if seeding else self.start_cli("--finish-when-done", "--no-launch")
            if moment == "start":
                time.sleep(rnd.uniform(0, 0.15))
            elif moment == "check":
                cli.wait_for(lambda out: b"%)" in out, 30, "a first status line")
                time.sleep(rnd.uniform(0, 0.05))
            elif moment == "download":
                target = min(reached + rnd.uniform(2, 8), 95)
                cli.wait_for(lambda out: percent(out) >= target or cli.closed, 60, "%.0f %%" % target)
                time.sleep(rnd.uniform(0, 0.1))
            elif moment == "stopping":
                cli.wait_for(lambda out: percent(out) > reached or cli.closed, 60, "progress")
                os.kill(cli.pid, signal.SIGTERM)
                time.sleep(rnd.uniform(0, 0.04))
            else:
                cli.wait_for(lambda out: swarm.FINISH_PROMPT in out, 120, "the finish prompt")
                time.sleep(rnd.uniform(0, 0.5))
            cli._read(0)
            reached = max(reached, percent(cli.output))
            self.kill(cli)
            sys.stderr.write("killed at %s: %.1f %%, %d bytes from the seed\n"
                             % (moment, percent(cli.output), self.proxy.sent_by_seed))
        self.finish()

    def test_second_copy_on_the_same_folder_refuses_and_the_first_goes_on(self):
        first = self.start_cli("--finish-when-done", "--no-launch")
        first.wait_for(lambda out: percent(out) > 0, 60, "progress")
        second = self.start_cli("--finish-when-done", "--no-launch")
        self.assertEqual(second.wait_exit(60), 1, second.text())
        refusal = "另一个下载工具正在向此文件夹下载, 请先关闭它。(another copy is already downloading %s)" % self.downloaded
        self.assertIn(refusal.encode(), second.output, second.text())
        self.assertEqual(first.wait_exit(120), 0, first.text())
        self.assertTrue(swarm.same_bytes(self.installer, self.downloaded))

    def test_full_disk_mid_download_keeps_what_was_verified(self):
        if os.geteuid() != 0:
            self.skipTest("a size-limited tmpfs needs root")
        # A private mount namespace holds the tmpfs; it lives while `holder` does,
        # and its files are reached from here through the holder's root.
        os.makedirs(self.folder)
        holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=%d tmpfs "$1" && echo mounted && exec sleep 600' % (SIZE + 4 * MiB),
             "sh", self.folder], stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"mounted\n")
        inside = "/proc/%d/root%s" % (holder.pid, self.folder)
        filler = os.path.join(inside, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (SIZE // 2 + 4 * MiB))
        enter = [shutil.which("nsenter"), "--target", str(holder.pid), "--mount", "--"]

        cli = self.start_cli("--finish-when-done", "--no-launch", wrapper=enter)
        self.assertEqual(cli.wait_exit(120), 1, cli.text())
        self.assertIn(b"No space left on disk", cli.output, cli.text())
        verified = percent(cli.output)
        self.assertGreater(verified, 10, cli.text())

        os.remove(filler)
        again = self.start_cli("--finish-when-done", "--no-launch", wrapper=enter)
        again.wait_for(lambda out: percent(out) > 0, 60, "the kept pieces")
        self.assertGreaterEqual(percent(again.output), verified, again.text())
        self.assertEqual(again.wait_exit(120), 0, again.text())
        self.assertTrue(swarm.same_bytes(self.installer, os.path.join(inside, "setup.sh")))
        sys.stderr.write("full disk at %.1f %%; the seed sent %d bytes for %d\n"
                         % (verified, self.proxy.sent_by_seed, SIZE))
        self.assertLess(self.proxy.sent_by_seed, BUDGET * SIZE)


if __name__ == "__main__":
    unittest.main()
