#!/usr/bin/python3
"""Our engine seeding with its default options (20 kB/s upload) while hostile
peers press on it: one floods REQUEST and CANCEL messages at full speed,
thousands of others connect and never handshake. A real libtorrent leech
connected at the same time must still get the whole file, and our resident
memory must stay bounded. Hostile peers come from 127.0.0.2 and 127.0.0.3 so
that the one-connection-per-address rule leaves 127.0.0.1 to the real leech."""
import os
import random
import resource
import socket
import struct
import threading
import time
import unittest
import urllib.parse
import urllib.request

import swarm

KiB = 1024
MiB = 1024 * KiB
PAYLOAD = 160 * KiB  # about 10 s at the default upload rate
PIECE = 16 * KiB
RSS_LIMIT = 64 * MiB
SILENT_CONNECTIONS = 5000
UNCHOKE = struct.pack(">IB", 1, 1)


def rss_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * KiB
    return 0


def engine_address(published):
    """Asks the tracker for the torrent's peers as a newcomer would; the
    engine is the only one listed."""
    query = urllib.parse.urlencode({"info_hash": bytes.fromhex(published.infohash), "peer_id": b"-XX0001-hostilepeer0",
                                    "port": 1, "left": 1, "compact": 1, "numwant": 10})
    with urllib.request.urlopen(published.announce + "?" + query, timeout=5) as reply:
        peers = swarm.lt.bdecode(reply.read())[b"peers"]
    for i in range(0, len(peers), 6):
        ip = socket.inet_ntoa(peers[i:i + 4])
        port = struct.unpack(">H", peers[i + 4:i + 6])[0]
        if port != 1:
            return ip, port
    raise swarm.SwarmError("the tracker lists no engine")


class Flooder(threading.Thread):
    """Handshakes, says it is interested, then sends REQUEST and CANCEL pairs
    as fast as the socket takes them; reconnects whenever it is closed."""

    def __init__(self, address, infohash, source):
        super().__init__(daemon=True)
        self.address, self.infohash, self.source = address, infohash, source
        self.stop = threading.Event()
        self.connections = 0
        self.sent = 0
        self.unchoked = False

    def run(self):
        batch = b""
        for i in range(512):
            fields = struct.pack(">III", random.randrange(PAYLOAD // PIECE), 0, PIECE)
            batch += struct.pack(">IB", 13, 6) + fields + struct.pack(">IB", 13, 8) + fields
            batch += struct.pack(">IB", 13, 6) + fields
        while not self.stop.is_set():
            try:
                with socket.create_connection(self.address, timeout=2, source_address=(self.source, 0)) as s:
                    s.settimeout(None)  # as long as the engine reads, the flood goes on
                    self.connections += 1
                    s.sendall(b"\x13BitTorrent protocol" + bytes(8) + self.infohash + os.urandom(20))
                    s.sendall(struct.pack(">IB", 1, 2))
                    received = b""
                    while not self.stop.is_set():
                        s.sendall(batch)
                        self.sent += len(batch)
                        try:
                            received = (received + s.recv(65536, socket.MSG_DONTWAIT))[-65536:]
                        except BlockingIOError:
                            pass
                        # Only an unchoked flooder gets its requests queued.
                        self.unchoked = self.unchoked or UNCHOKE in received
            except OSError:
                time.sleep(0.05)


class HostilePeersTest(unittest.TestCase):
    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)
        self.published = self.swarm.publish("setup.bin", PAYLOAD, piece_size=PIECE)
        url = self.swarm.http_server(self.swarm.dir) + "/setup.bin.torrent"
        target = os.path.join(self.swarm.folder("dest"), "setup.bin")
        # The complete file is already there: the engine only seeds.
        os.link(self.published.payload, target)
        self.stop_file = self.swarm.path("stop-engine")
        self.engine = self.swarm.start(
            "engine", [swarm.FETCH, url, target, "--max-seconds", "100", "--stop-file", self.stop_file,
                       "--stop-when-finished", "1000000"],
            env=dict(os.environ, HOME=self.swarm.folder("home")))
        self.swarm.wait_for_seeds(self.published, 1)
        self.address = engine_address(self.published)

    def leech_completes(self, watch=lambda: None):
        """Starts a libtorrent leech that dials the engine and waits for the
        whole file, calling `watch` meanwhile."""
        leech_dir = self.swarm.folder("leech")
        leech, _ = self.swarm.lt_peer("lt-leech", self.published.torrent, leech_dir, exit_when_complete=True,
                                      max_seconds=80, connect=["%s:%d" % self.address])
        deadline = time.monotonic() + 85
        while leech.popen.poll() is None and time.monotonic() < deadline:
            watch()
            time.sleep(0.2)
        self.assertEqual(leech.popen.poll(), 0, leech.output())
        self.assertTrue(swarm.same_bytes(self.published.payload, os.path.join(leech_dir, "setup.bin")))
        open(self.stop_file, "w").close()
        self.assertEqual(self.engine.wait(30), 0, self.engine.output())

    def test_request_and_cancel_flood_leaves_memory_bounded_and_the_leech_served(self):
        flooder = Flooder(self.address, bytes.fromhex(self.published.infohash), "127.0.0.2")
        flooder.start()
        self.addCleanup(flooder.stop.set)
        peak = [0]

        def watch():
            peak[0] = max(peak[0], rss_of(self.engine.popen.pid))

        # Past a choker round the flooder is unchoked and its requests queue up: flood on for a while.
        deadline = time.monotonic() + 25
        while not flooder.unchoked and time.monotonic() < deadline:
            watch()
            time.sleep(0.2)
        self.assertTrue(flooder.unchoked)
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            watch()
            time.sleep(0.2)
        self.leech_completes(watch)
        flooder.stop.set()
        print("\npeak resident memory %.1f MiB; the flooder sent %.0f MiB over %d connections"
              % (peak[0] / MiB, flooder.sent / MiB, flooder.connections))
        self.assertGreater(flooder.sent, 10 * MiB)
        # Its queue reached more than any real client keeps: the engine hung up on it at least once.
        self.assertGreater(flooder.connections, 1)
        self.assertLess(peak[0], RSS_LIMIT, "peak resident memory %d bytes" % peak[0])

    def test_thousands_of_silent_connections_do_not_keep_the_leech_out(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < SILENT_CONNECTIONS + 200:
            self.skipTest("the file-descriptor limit (%d) is below %d" % (hard, SILENT_CONNECTIONS + 200))
        # Raised for this process only: each silent connection is a socket here.
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        silent = []
        self.addCleanup(lambda: [s.close() for s in silent])
        for _ in range(SILENT_CONNECTIONS):
            s = socket.socket()
            s.setblocking(False)
            s.bind(("127.0.0.3", 0))
            s.connect_ex(self.address)
            silent.append(s)
        self.leech_completes()


if __name__ == "__main__":
    unittest.main()
