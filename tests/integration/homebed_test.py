"""The home-router bed itself: what its routers let in, what a player's
client maps through miniupnpd, and the shaped uplink with its deep queue.
Needs root (network namespaces); skipped with the reason otherwise."""
import os
import statistics
import time
import unittest

import homebed
import swarm

MISSING = homebed.missing_for_bed()
LISTEN_PORT = 6881
UPLINK = 256 * homebed.KiB


def dial(bed, address, port, handshake=b""):
    """From the internet side: "connected <bytes answered>", or the errno's name."""
    code = ("import errno, socket\n"
            "s = socket.socket(); s.settimeout(3)\n"
            "err = s.connect_ex((%r, %d))\n"
            "if err: print(errno.errorcode.get(err, err)); raise SystemExit\n"
            "s.sendall(%r); answer = b''\n"
            "try:\n"
            "    while len(answer) < 68:\n"
            "        chunk = s.recv(68 - len(answer))\n"
            "        if not chunk: break\n"
            "        answer += chunk\n"
            "except OSError: pass\n"
            "print('connected', answer.hex())\n" % (address, port, handshake))
    return bed.python(bed.publisher, code).strip()


def listen_forever(bed, player, port):
    """A TCP listener on the player's computer."""
    code = ("import socket, time\ns = socket.socket(); s.bind(('0.0.0.0', %d)); s.listen(); print('ready', flush=True)\n"
            "while True: s.accept()[0].close()\n" % port)
    bed.start(player, "listener-" + player.name, [swarm.PYTHON, "-c", code]).wait_for_line("ready", 10)


def bittorrent_handshake(infohash):
    return b"\x13BitTorrent protocol" + bytes(8) + bytes.fromhex(infohash) + b"-QB0001-homebedtest0"


@unittest.skipIf(MISSING, MISSING)
class HomeBedTest(unittest.TestCase):
    def setUp(self):
        self.bed = homebed.HomeBed(max_seconds=240).__enter__()
        self.addCleanup(self.bed.__exit__, None, None, None)

    def test_routers_let_in_only_what_was_asked_for_or_mapped(self):
        bed = self.bed
        published = bed.publish("setup.bin", 1 * homebed.MiB)
        mapping = bed.add_router(upnp=True)
        silent = bed.add_router()
        refusing = bed.add_router(reject=True)
        public = bed.add_router(nat=False)
        for router in (silent, refusing, public):
            listen_forever(bed, bed.add_player(router), LISTEN_PORT)
        # Unsolicited connections: dropped, refused by the router, or (a public address) answered by the player.
        for router, expected in ((silent, "EAGAIN"), (refusing, "ECONNREFUSED"), (public, "connected")):
            with self.subTest(router=router.name):
                target = router.players[0].public_address()
                self.assertEqual(dial(bed, target, LISTEN_PORT).split()[0], expected)

        # A player's libtorrent with its defaults maps its port through UPnP and NAT-PMP alike...
        player = bed.add_player(mapping)
        leech = bed.start(player, "libtorrent-player",
                          [swarm.PYTHON, os.path.join(swarm.HERE, "lt_peer.py"), "--torrent", published.torrent,
                           "--dir", bed.swarm.folder("player"), "--port", str(LISTEN_PORT), "--client-defaults",
                           "--max-seconds", "120"])
        leech.wait_for_line("mapped UPnP tcp %d" % LISTEN_PORT, 30)
        leech.wait_for_line("mapped NAT-PMP tcp %d" % LISTEN_PORT, 30)
        self.assertIn(("tcp", LISTEN_PORT, player.address, LISTEN_PORT), bed.mappings(mapping))
        self.assertEqual(bed.mapping_protocols(mapping), {"UPnP", "NAT-PMP/PCP"})
        # ...and a peer on the internet then reaches it: it answers a handshake for its torrent.
        answer = dial(bed, mapping.wan_address, LISTEN_PORT, bittorrent_handshake(published.infohash))
        self.assertTrue(answer.startswith("connected 13426974546f7272656e742070726f746f636f6c"), answer)
        self.assertIn(published.infohash, answer)

    def test_a_full_uplink_is_held_to_its_rate_and_delays_the_players_pings(self):
        bed = self.bed
        router = bed.add_router(up=UPLINK, down=4 * homebed.MiB, queue_ms=400)
        player = bed.add_player(router)
        services = os.path.join(swarm.HERE, "bed_services.py")
        pings = bed.start(player, "ping", [swarm.PYTHON, services, "ping", homebed.ECHO[0], str(homebed.ECHO[1])])
        pings.wait_for_line("rtt ", 10)
        upload = bed.start(player, "upload", [swarm.PYTHON, services, "upload", homebed.SINK[0],
                                              str(homebed.SINK[1]), "8"])
        upload.wait_for_line("ready", 10)
        # Once the modem's queue has filled, the link sends at its rate, not more.
        time.sleep(3)
        started, sent_before = time.monotonic(), bed.wan_bytes(router)[1]
        time.sleep(4)
        ended, sent_after = time.monotonic(), bed.wan_bytes(router)[1]
        rate = (sent_after - sent_before) / (ended - started)
        self.assertGreater(rate, 0.7 * UPLINK)
        self.assertLess(rate, 1.05 * UPLINK)
        rtts = [tuple(map(float, l.split()[1:])) for l in pings.output().splitlines() if l.startswith("rtt ")]
        idle = [rtt for at, rtt in rtts if at < started - 3]
        loaded = [rtt for at, rtt in rtts if started <= at <= ended - 0.5]
        # The deep modem queue: pings wait behind the upload, at worst most of its 400 ms.
        self.assertGreater(statistics.quantiles(loaded, n=20)[-1], statistics.median(idle) + 200)


if __name__ == "__main__":
    unittest.main()
