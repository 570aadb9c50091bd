#!/usr/bin/python3
"""qfdl-cli with the publisher's info-hash pinned, as a player behind a network
that rewrites downloads meets it: an HTTP server answers with another
metainfo (another program, its own tracker and seed). The pinned run refuses
it before writing anything and starts nothing; the publisher's own metainfo
downloads and starts as before, and leaves nothing but the installer in the
player's folder."""
import os
import subprocess
import unittest

import swarm

BIN = os.environ.get("QFDL_BIN", os.path.join(swarm.HERE, "..", "..", "build", "bin"))
CLI = os.path.join(BIN, "qfdl-cli")
MiB = 1024 * 1024
REAL_MARKER = b"publisher's installer ran"
SUBSTITUTE_MARKER = b"substitute installer ran"


def make_installer(path, marker, size, seed):
    """A shell script that prints `marker`, padded with `size` payload bytes."""
    swarm.make_payload(path + ".payload", size, seed)
    with open(path, "wb") as out, open(path + ".payload", "rb") as payload:
        out.write(b'#!/bin/sh\necho "' + marker + b'"\nexit 0\n')
        out.write(payload.read())
    os.remove(path + ".payload")


class TrustTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.home = self.swarm.folder("home")
        self.folder = self.swarm.path("games")
        self.real = self.publish("real", REAL_MARKER, seed=1)
        self.substitute = self.publish("substitute", SUBSTITUTE_MARKER, seed=2)

    def publish(self, name, marker, seed):
        """setup.sh under `name`/: its seeded copy, tracker, and an HTTP
        server answering for setup.sh.torrent. Returns (infohash, source URL)."""
        seed_dir = self.swarm.folder(name + "-seed")
        installer = os.path.join(seed_dir, "setup.sh")
        make_installer(installer, marker, 2 * MiB, seed)
        port = swarm.free_port()
        served = self.swarm.folder(name + "-http")
        torrent = os.path.join(served, "setup.sh.torrent")
        infohash = swarm.make_torrent(installer, "http://127.0.0.1:%d/announce" % port, torrent)
        self.swarm.tracker([infohash], port)
        self.swarm.lt_peer(name + "-seed", torrent, seed_dir, seed=True)
        return infohash, self.swarm.http_server(served) + "/setup.sh.data", installer

    def run_cli(self, source_url, pin=None):
        pinned = ["--infohash", pin] if pin else []
        return subprocess.run([CLI, "--source-url", source_url] + pinned + ["--finish-when-done", self.folder],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              env=dict(os.environ, HOME=self.home))

    def test_substitute_metainfo_is_refused_before_anything_is_written(self):
        pin, _, _ = self.real
        substitute_hash, substitute_url, _ = self.substitute
        run = self.run_cli(substitute_url, pin)
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, 1, output)
        refusal = ("种子文件不是发布者的, 已拒绝, 未写入任何文件。(the metainfo's info-hash %s differs from the pinned %s)"
                   % (substitute_hash, pin)).encode()
        self.assertIn(refusal, run.stdout, output)  # on the status line
        self.assertIn(refusal, run.stderr, output)  # and as the program's last word
        self.assertEqual(os.listdir(self.folder), [])
        self.assertNotIn(SUBSTITUTE_MARKER, output)

    def test_publishers_metainfo_downloads_and_starts_leaving_only_the_installer(self):
        pin, real_url, installer = self.real
        run = self.run_cli(real_url, pin.upper())
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, 0, output)
        self.assertIn(REAL_MARKER, output.splitlines())
        self.assertTrue(swarm.same_bytes(installer, os.path.join(self.folder, "setup.sh")))
        self.assertEqual(os.listdir(self.folder), ["setup.sh"])

    def test_an_https_certificate_that_does_not_verify_is_refused_and_named(self):
        tls = self.swarm.folder("tls")
        cert, key = os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        base, log = self.swarm.nginx(self.swarm.path("real-http"), tls=(cert, key))
        run = self.run_cli(base + "/setup.sh.data")
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, 1, output)
        refusal = "(the certificate of %s was refused: SSL certificate problem: self-signed certificate)" % base[8:]
        self.assertIn(refusal.encode(), run.stderr, output)
        self.assertEqual(os.listdir(self.folder), [])


class ConfigureCheckTest(unittest.TestCase):
    """A publisher's build whose metainfo could be swapped on the way stops at
    configure time; a pinned or https build, and a build that says it accepts
    plain http (the demo, the tests), configure."""

    SOURCE = os.path.normpath(os.path.join(swarm.HERE, "..", ".."))
    REFUSAL = "QFDL_SOURCE_URL is plain http:// (http://dl.example.com/setup.exe.data) and no info-hash is pinned"
    PIN = "0123456789abcdef0123456789abcdef01234567"

    def configure(self, *options):
        with swarm.Swarm() as scratch:
            return subprocess.run(["cmake", "-S", self.SOURCE, "-B", scratch.path("build"), "-DQFDL_BUILD_TESTS=OFF",
                                   "-DQFDL_BUILD_BENCH=OFF"] + list(options),
                                  capture_output=True, text=True, timeout=120)

    def test_only_an_unpinned_plain_http_source_is_refused(self):
        cases = [
            ("http, no pin", ["-DQFDL_SOURCE_URL=http://dl.example.com/setup.exe.data"], False),
            ("http, pinned", ["-DQFDL_SOURCE_URL=http://dl.example.com/setup.exe.data", "-DQFDL_INFOHASH=" + self.PIN],
             True),
            ("https, no pin", ["-DQFDL_SOURCE_URL=https://dl.example.com/setup.exe.data"], True),
            ("http, accepted for development",
             ["-DQFDL_SOURCE_URL=http://dl.example.com/setup.exe.data", "-DQFDL_ALLOW_UNPINNED_HTTP=ON"], True),
        ]
        for what, options, configures in cases:
            with self.subTest(what):
                run = self.configure(*options)
                output = run.stdout + run.stderr
                self.assertEqual(run.returncode == 0, configures, output)
                self.assertEqual(self.REFUSAL in " ".join(output.split()), not configures, output)


if __name__ == "__main__":
    unittest.main()
