"""Local peer discovery in the home-router bed: players behind one router
without hairpinning reach each other only through their LAN (the tracker
lists them all at the router's one public address), so data between them
shows that they found each other by the LAN's announces. Our players among
themselves, and ours with a libtorrent and an aria2 player whose local
discovery is on. Needs root (network namespaces); skipped otherwise."""
import os
import time
import unittest

import homebed
import swarm

MISSING = homebed.missing_for_bed()
KiB = homebed.KiB
MiB = homebed.MiB
SIZE = 8 * MiB
SEED_RATE = 1 * MiB  # the publisher's seed: slower than the café's downlink
LISTEN_PORT = 6881
EXCHANGED = 16 * KiB  # more than handshakes and bitfields: a block at least
TIMEOUT = 150


class Player:
    """One program on a café computer, done when its file is whole."""

    def __init__(self, name, ns, target, process):
        self.name = name
        self.ns = ns
        self.target = target
        self.process = process


def ready_link_local(ns):
    """Whether `ns` has a usable (not tentative) link-local IPv6 address on its LAN port."""
    listing = ns.ip("-6", "addr", "show", "dev", "eth0", "scope", "link")
    return "fe80::" in listing and "tentative" not in listing


def ipv6_tcp_bytes_received(ns):
    """TCP bytes `ns` received from link-local addresses since its counting rule went in."""
    listing = ns.run(["ip6tables-legacy", "-n", "-v", "-x", "-L", "INPUT"])
    return sum(int(line.split()[1]) for line in listing.splitlines()[2:] if "fe80::/10" in line)


@unittest.skipIf(MISSING, MISSING)
class LocalDiscoveryTest(unittest.TestCase):
    def setUp(self):
        self.bed = homebed.HomeBed(max_seconds=TIMEOUT + 120).__enter__()
        self.addCleanup(self.bed.__exit__, None, None, None)
        self.published = self.bed.publish("setup.bin", SIZE)
        self.bed.seed(self.published, SEED_RATE)
        self.cafe = self.bed.add_router(up=512 * KiB, down=4 * MiB)

    def computers(self, count):
        """`count` computers on the café's LAN, counting what each receives from the others."""
        namespaces = [self.bed.add_player(self.cafe) for _ in range(count)]
        for ns in namespaces:
            self.bed.count_sources(ns, [o.address for o in namespaces if o is not ns])
        return namespaces

    def folder(self, name):
        return self.bed.swarm.folder(name)

    def ours(self, ns, name):
        """Our engine with the product's defaults, seeding on once done."""
        target = os.path.join(self.folder(name), "setup.bin")
        argv = [swarm.FETCH, "%s/setup.bin.torrent" % self.bed.http_url, target, "--stop-when-finished", "1000000",
                "--max-seconds", str(TIMEOUT + 60), "--", "--data_dir", self.folder(name + "-data")]
        env = dict(os.environ, HOME=self.folder(name + "-home"))
        return Player(name, ns, target, self.bed.start(ns, name, argv, env))

    def libtorrent(self, ns, name):
        """libtorrent with its own defaults (local service discovery on)."""
        folder = self.folder(name)
        argv = [swarm.PYTHON, os.path.join(swarm.HERE, "lt_peer.py"), "--torrent", self.published.torrent,
                "--dir", folder, "--port", str(LISTEN_PORT), "--client-defaults", "--one-connection-per-address",
                "--max-seconds", str(TIMEOUT + 60)]
        return Player(name, ns, os.path.join(folder, "setup.bin"), self.bed.start(ns, name, argv))

    def aria2(self, ns, name):
        """aria2 with its local peer discovery on, seeding on once done."""
        folder = self.folder(name)
        argv = swarm.aria2_argv(self.published.torrent, folder, LISTEN_PORT,
                                extra=["--bt-enable-lpd=true", "--seed-time=10", "--seed-ratio=0.0"])
        return Player(name, ns, os.path.join(folder, "setup.bin"), self.bed.start(ns, name, argv))

    def wait_until_all_done(self, players):
        deadline = time.monotonic() + TIMEOUT
        waiting = list(players)
        while waiting:
            waiting = [p for p in waiting
                       if not (os.path.exists(p.target) and swarm.same_bytes(self.published.payload, p.target))]
            if waiting and time.monotonic() > deadline:
                self.fail("not done after %d s: %s\n%s" % (TIMEOUT, ", ".join(p.name for p in waiting), "\n".join(
                    "--- %s\n%s" % (p.name, p.process.output()[-3000:]) for p in players)))
            time.sleep(0.5)

    def received(self, player, sender):
        return self.bed.received_from(player.ns).get(sender.ns.address, 0)

    def test_our_players_in_one_cafe_share_over_its_lan(self):
        players = [self.ours(ns, "ours-%d" % (i + 1)) for i, ns in enumerate(self.computers(3))]
        self.wait_until_all_done(players)
        for p in players:
            from_lan = sum(self.received(p, o) for o in players if o is not p)
            self.assertGreater(from_lan, EXCHANGED, "%s got nothing over the LAN\n%s" % (p.name, p.process.output()))

    def test_our_players_find_each_other_over_ipv6_where_the_ipv4_group_is_blocked(self):
        """A LAN whose IPv4 group reaches nobody: the IPv6 group's announces
        (from link-local addresses, the only IPv6 the LAN has) connect the
        players, and their data crosses the LAN over IPv6."""
        namespaces = self.computers(2)
        for ns in namespaces:
            ns.ip("route", "add", "blackhole", "239.192.152.143/32")
            ns.run(["ip6tables-legacy", "-A", "INPUT", "-s", "fe80::/10", "-p", "tcp"])
            deadline = time.monotonic() + 15
            while not ready_link_local(ns):
                self.assertLess(time.monotonic(), deadline, "no link-local address on " + ns.name)
                time.sleep(0.1)
        players = [self.ours(ns, "ours-v6-%d" % (i + 1)) for i, ns in enumerate(namespaces)]
        self.wait_until_all_done(players)
        for p in players:
            over_ipv6 = ipv6_tcp_bytes_received(p.ns)
            self.assertGreater(over_ipv6, EXCHANGED, "%s got nothing over IPv6\n%s" % (p.name, p.process.output()))
            over_ipv4 = sum(self.received(p, o) for o in players if o is not p)
            self.assertLess(over_ipv4, EXCHANGED, "%s: the IPv4 group was to be unusable" % p.name)

    def refuse_dials(self, caller, callee):
        """`callee` drops the connections `caller` opens to its listening port."""
        callee.run(["iptables-legacy", "-A", "INPUT", "-p", "tcp", "--syn", "--dport", str(LISTEN_PORT),
                    "-s", caller.address, "-j", "DROP"])

    def exchange_with(self, start_other, we_dial):
        """Only one side may dial the other, so that only its hearing of the
        other's announces can connect them. Both are stopped at the end: the
        next pair shares the LAN."""
        order = "we-dial" if we_dial else "they-dial"
        ours_ns, other_ns = self.computers(2)
        if we_dial:
            self.refuse_dials(other_ns, ours_ns)
        else:
            self.refuse_dials(ours_ns, other_ns)
        ours = self.ours(ours_ns, "ours-" + order)
        swarm.wait_until(lambda: "display done=0 activity=downloading" in ours.process.output(), 30,
                         "our player's start", ours.process)
        other = start_other(other_ns, order)
        self.wait_until_all_done([ours, other])
        # Ours, started first, has most of its pieces before a late call from the
        # other reaches it; the other takes from ours in any case.
        directions = ((ours, other), (other, ours)) if we_dial else ((other, ours),)
        for receiver, sender in directions:
            self.assertGreater(self.received(receiver, sender), EXCHANGED,
                               "%s got nothing from %s\n%s\n%s" % (receiver.name, sender.name, ours.process.output(),
                                                                  other.process.output()[-3000:]))
        ours.process.stop()
        other.process.stop()

    def test_our_player_and_a_libtorrent_player_find_each_other(self):
        for we_dial in (True, False):
            with self.subTest(we_dial=we_dial):
                self.exchange_with(lambda ns, order: self.libtorrent(ns, "libtorrent-" + order), we_dial)

    def test_our_player_and_an_aria2_player_find_each_other(self):
        for we_dial in (True, False):
            with self.subTest(we_dial=we_dial):
                self.exchange_with(lambda ns, order: self.aria2(ns, "aria2-" + order), we_dial)

if __name__ == "__main__":
    unittest.main()
