#!/usr/bin/python3
"""Web seeds: our engine (through qfdl_fetch) fetching from HTTP servers named
in the torrent's url-list, alone and beside real peers; servers that fail in
each of the ways the engine must survive; other clients reading the torrents
our qfdl-maketorrent writes."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import swarm

from swarm import BIN, FETCH, STAMP, field, fractions_done, lines, wait_until

MAKER = os.path.join(BIN, "qfdl-maketorrent")
MiB = 1024 * 1024
ENGINE_ARGS = []  # the product's defaults: web seeds are not peers, one seed at a time
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # what Debian's libcurl trusts


def errors_of(process):
    return [re.sub("^error " + STAMP, "", l) for l in lines(process, "error ")]


def down_total(process):
    """downTotal of the first report after the finish."""
    return int(field(lines(process, "display done=1 ")[0], "downTotal"))


def served_bytes(access_log):
    """Body bytes nginx sent in 206 answers."""
    total = 0
    with open(access_log) as f:
        for line in f:
            status, sent, _ = line.split(" ", 2)
            if status == "206":
                total += int(sent)
    return total


class WebSeedTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.home = self.swarm.folder("home")  # the engine keeps its fast-resume data here
        self.dest = self.swarm.folder("dest")
        self.pub = self.swarm.folder("pub")     # what the web servers publish
        self.torrents = self.swarm.folder("torrents")
        self.torrent_server = self.swarm.http_server(self.torrents)

    def payload(self, size, name="setup.bin", seed=1):
        return swarm.make_payload(os.path.join(self.pub, name), size, seed)

    def make_torrent(self, source, web_seeds, announce=None, piece_size_log2=18, name="setup.torrent"):
        """Our qfdl-maketorrent's metainfo for `source` with `web_seeds`;
        returns (path, URL the engine fetches it from, infohash)."""
        announce = announce or "http://127.0.0.1:%d/announce" % swarm.free_port()
        out = os.path.join(self.torrents, name)
        argv = [MAKER, "--piece-size-log2", str(piece_size_log2), "--output", out]
        for url in web_seeds:
            argv += ["--web-seed", url]
        made = subprocess.run(argv + [announce, source], capture_output=True, text=True, check=True)
        return out, self.torrent_server + "/" + os.path.basename(out), made.stdout[:40]

    def fetch(self, name, torrent_url, target, *options, trusted_ca=None):
        """Starts our engine; with `trusted_ca` (a PEM file) it runs in a mount
        namespace of its own where that file stands in for the system's CA
        bundle, so that it trusts exactly that certificate, as set up by the
        system rather than by any option of ours."""
        argv = [FETCH, torrent_url, target, "--max-seconds", "80"] + list(options) + ["--"] + ENGINE_ARGS
        if trusted_ca:
            argv = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                    'mount --bind "$0" %s && exec "$@"' % SYSTEM_CA_BUNDLE, trusted_ca] + argv
        return self.swarm.start(name, argv, env=dict(os.environ, HOME=self.home))

    def assert_complete(self, process, payload, target):
        self.assertEqual(process.wait(90), 0, process.output())
        self.assertEqual(lines(process, "finish"), ["finish"], process.output())
        self.assertTrue(swarm.same_bytes(payload, target))

    # No peer at all, with a tracker that lists nobody or no tracker at all:
    # the whole file comes from nginx, every byte once, and the status counts it;
    # the requests keep their connections open for the next ones.
    def test_no_peer_completes_from_nginx_alone(self):
        size = 24 * MiB + 12345
        payload = self.payload(size)
        base, log = self.swarm.nginx(self.pub)
        for tracker_up in (True, False):
            with self.subTest(tracker_up=tracker_up):
                port = swarm.free_port()
                announce = "http://127.0.0.1:%d/announce" % port
                torrent, url, infohash = self.make_torrent(payload, [base + "/"], announce)
                if tracker_up:
                    self.swarm.tracker([infohash], port)
                target = os.path.join(self.dest, "setup-%d.bin" % tracker_up)
                before, requests_before = served_bytes(log), len(swarm.nginx_requests(log))
                engine = self.fetch("engine-%d" % tracker_up, url, target)
                self.assert_complete(engine, payload, target)
                self.assertEqual(served_bytes(log) - before, size)
                requests = swarm.nginx_requests(log)[requests_before:]
                connections = {connection for connection, _ in requests}
                self.assertEqual({status for _, status in requests}, {"206"})
                self.assertGreater(len(requests), 2)
                self.assertLessEqual(len(connections), 2, requests)  # one per request at once
                self.assertEqual(down_total(engine), size, engine.output())
                self.assertEqual(int(field(lines(engine, "display done=1 ")[0], "webSeedDownTotal")), size)
                for error in errors_of(engine):
                    self.assertTrue(error.startswith("Problem connecting to tracker"), engine.output())
                os.remove(os.path.join(self.home, ".bittorrent", "data", "resume", infohash))

    # https: a server whose certificate the system trusts serves like any
    # other; one whose certificate it does not trust is never used.
    def test_https_web_seed(self):
        if subprocess.run(["unshare", "--map-root-user", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs mount namespaces (unshare)")
        size = 6 * MiB + 321
        payload = self.payload(size)
        tls = self.swarm.folder("tls")
        cert, key = os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        base, log = self.swarm.nginx(self.pub, tls=(cert, key))
        self.assertTrue(base.startswith("https://"))
        torrent, url, infohash = self.make_torrent(payload, [base + "/setup.bin"])

        stop = self.swarm.path("stop-untrusted")
        target = os.path.join(self.dest, "untrusted.bin")
        untrusted = self.fetch("engine-untrusted", url, target, "--stop-file", stop)
        wait_until(lambda: any("certificate" in e for e in errors_of(untrusted)), 30,
                   "the certificate refused", untrusted)
        open(stop, "w").close()
        self.assertEqual(untrusted.wait(30), 0, untrusted.output())
        self.assertEqual(served_bytes(log), 0)
        self.assertEqual(lines(untrusted, "finish"), [])

        target = os.path.join(self.dest, "trusted.bin")
        trusted = self.fetch("engine-trusted", url, target, trusted_ca=cert)
        self.assert_complete(trusted, payload, target)
        self.assertEqual(served_bytes(log), size)

    # Each server that fails ends as it should, and the download completes from
    # whatever source remains. `seeds` lists the torrent's web seeds; `expect`
    # an error text the engine must report, or None for none about the server.
    def test_failing_servers(self):
        size = 12 * MiB
        payload = self.payload(size)
        nginx, _ = self.swarm.nginx(self.pub, limit_rate="512k")

        def flaky(*options):
            port = swarm.free_port()
            self.swarm.start("flaky-%d" % port, [swarm.PYTHON, os.path.join(swarm.HERE, "flaky_http.py"),
                                                "--root", self.pub, "--port", str(port)] + list(options))
            swarm.wait_for_port(port, 10)
            return "http://127.0.0.1:%d" % port

        no_range = self.swarm.http_server(self.pub)  # python's http.server answers 200 with the whole file
        cases = [
            ("ignores Range", [no_range + "/setup.bin", nginx + "/setup.bin"],
             "web seed %s/setup.bin dropped: the server does not answer Range requests (HTTP 200)" % no_range),
            ("404", [nginx + "/missing/setup.bin", nginx + "/setup.bin"],
             "web seed %s/missing/setup.bin dropped: HTTP 404 Not Found" % nginx),
            ("503 then recovery", [flaky("--fail-first", "2", "--status", "503") + "/setup.bin"],
             "HTTP 503 Service Unavailable; trying again in 2 s"),
            ("reset mid-body", [flaky("--reset-first", "1") + "/setup.bin"], "; trying again in 2 s"),
            ("closes kept-alive connections", [flaky("--close-kept-alive") + "/setup.bin"], None),
        ]
        for n, (label, seeds, expect) in enumerate(cases):
            with self.subTest(label):
                torrent, url, infohash = self.make_torrent(payload, seeds)
                target = os.path.join(self.dest, "setup-%d.bin" % n)
                engine = self.fetch("engine-%d" % n, url, target)
                self.assert_complete(engine, payload, target)
                if expect is None:
                    self.assertEqual([e for e in errors_of(engine) if "web seed" in e], [], engine.output())
                else:
                    self.assertTrue(any(expect in e for e in errors_of(engine)), engine.output())

    # A server with a corrupted copy beside an honest, slow seed: the server is
    # dropped after three bad pieces and the seed delivers the rest.
    def test_corrupted_server_beside_honest_seed(self):
        size = 3 * MiB
        payload = self.payload(size)
        bad_dir = self.swarm.folder("bad")
        with open(payload, "rb") as f:
            data = bytearray(f.read())
        for at in range(1000, size, 64 * 1024):
            data[at] ^= 0xFF
        with open(os.path.join(bad_dir, "setup.bin"), "wb") as f:
            f.write(data)
        base, log = self.swarm.nginx(bad_dir)
        port = swarm.free_port()
        torrent, url, infohash = self.make_torrent(payload, [base + "/"], "http://127.0.0.1:%d/announce" % port,
                                                   piece_size_log2=16)
        self.swarm.tracker([infohash], port)
        self.swarm.aria2("aria2-seed", torrent, self.pub, seed=True, extra=["--max-upload-limit=400K"])
        target = os.path.join(self.dest, "setup.bin")
        engine = self.fetch("engine", url, target)
        self.assert_complete(engine, payload, target)
        errors = errors_of(engine)
        self.assertIn("web seed %s/ dropped: 3 pieces from it failed their hash check" % base, errors)
        self.assertGreaterEqual(len([e for e in errors if re.match(r"piece \d+ failed hash check", e)]), 3)
        self.assertGreater(served_bytes(log), 0)

    # Beside a fast seed nginx serves a small share; beside a slow one it fills in.
    def test_seed_and_nginx(self):
        size = 32 * MiB
        payload = self.payload(size)
        base, log = self.swarm.nginx(self.pub)
        shares = {}
        for label, limit in (("unlimited seed", None), ("slow seed", "--max-upload-limit=300K")):
            with self.subTest(label):
                port = swarm.free_port()
                torrent, url, infohash = self.make_torrent(payload, [base + "/"],
                                                           "http://127.0.0.1:%d/announce" % port)
                self.swarm.tracker([infohash], port)
                if limit:
                    self.swarm.aria2("aria2-seed", torrent, self.pub, seed=True, extra=[limit])
                else:
                    self.swarm.lt_peer("lt-seed", torrent, self.pub, seed=True)
                self.swarm.wait_for_seeds(swarm.Published("setup.bin", payload, self.pub, torrent, infohash,
                                                          "http://127.0.0.1:%d/announce" % port), 1)
                target = os.path.join(self.dest, label.replace(" ", "-"))
                before = served_bytes(log)
                started = time.monotonic()
                engine = self.fetch("engine-" + label.replace(" ", "-"), url, target)
                self.assert_complete(engine, payload, target)
                shares[label] = (served_bytes(log) - before) / size
                sys.stderr.write("%s: nginx served %.1f %% of the bytes, %.1f s\n"
                                 % (label, 100 * shares[label], time.monotonic() - started))
                os.remove(os.path.join(self.home, ".bittorrent", "data", "resume", infohash))
        self.assertLess(shares["unlimited seed"], 0.5)
        self.assertGreater(shares["slow seed"], 0.5)

    # A folder torrent with a folder URL: names with blanks and Chinese characters.
    def test_multi_file_torrent_with_folder_url(self):
        top = self.swarm.folder("pub/游戏 数据")
        files = {"setup 1.bin": 3 * MiB + 7, "资料/中文 文件.pak": 5 * MiB, "资料/empty.txt": 0, "z+%.dat": 100000}
        for n, (name, size) in enumerate(sorted(files.items())):
            os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
            swarm.make_payload(os.path.join(top, name), size, seed=n + 2)
        base, log = self.swarm.nginx(self.pub)
        torrent, url, infohash = self.make_torrent(top, [base + "/"])
        engine = self.fetch("engine", url, os.path.join(self.dest, "游戏 数据"))
        self.assertEqual(engine.wait(90), 0, engine.output())
        self.assertEqual(lines(engine, "finish"), ["finish"], engine.output())
        for name in files:
            self.assertTrue(swarm.same_bytes(os.path.join(top, name), os.path.join(self.dest, "游戏 数据", name)), name)
        self.assertEqual(served_bytes(log), sum(files.values()))

    # Other clients given our qfdl-maketorrent --web-seed torrent fetch from nginx.
    def test_libtorrent_and_aria2_leeches_use_our_web_seed(self):
        size = 6 * MiB
        payload = self.payload(size)
        base, log = self.swarm.nginx(self.pub)
        torrent, url, infohash = self.make_torrent(payload, [base + "/setup.bin"])
        lt_dir, aria2_dir = self.swarm.folder("lt-leech"), self.swarm.folder("aria2-leech")
        lt_leech, _ = self.swarm.lt_peer("lt-leech", torrent, lt_dir, exit_when_complete=True)
        aria2_leech, _ = self.swarm.aria2("aria2-leech", torrent, aria2_dir)
        self.assertEqual(lt_leech.wait(60), 0, lt_leech.output())
        self.assertEqual(aria2_leech.wait(60), 0, aria2_leech.output())
        for folder in (lt_dir, aria2_dir):
            self.assertTrue(swarm.same_bytes(payload, os.path.join(folder, "setup.bin")), folder)
        self.assertGreaterEqual(served_bytes(log), 2 * size)

    # Cancelled (the host answers "stop") or killed mid-download, the next run
    # keeps what came over HTTP before and fetches only the rest.
    def test_cancel_or_kill_then_resume(self):
        size = 16 * MiB
        payload = self.payload(size)
        base, log = self.swarm.nginx(self.pub, limit_rate="2m")
        torrent, url, infohash = self.make_torrent(payload, [base + "/"])
        for how in ("cancel", "SIGKILL"):
            with self.subTest(how):
                target = os.path.join(self.dest, how)
                if how == "cancel":
                    first = self.fetch(how + "-1", url, target, "--stop-at-fraction", "0.4")
                    self.assertEqual(first.wait(40), 0, first.output())
                    self.assertNotIn("finish", first.output().splitlines())
                else:
                    first = self.fetch(how + "-1", url, target)
                    wait_until(lambda: any(f >= 0.4 for f in fractions_done(first)), 40, "40 % of the file", first)
                    os.killpg(first.popen.pid, signal.SIGKILL)
                    first.wait(10)
                reached = max(fractions_done(first))
                self.assertLess(reached, 1.0)
                second = self.fetch(how + "-2", url, target)
                self.assert_complete(second, payload, target)
                # Only what was not verified at the stop comes again (slack: the runs in flight).
                self.assertLessEqual(down_total(second), (1 - reached) * size + 8 * MiB, second.output())


if __name__ == "__main__":
    unittest.main()
