"""An emulated internet of home routers on one machine, made of Linux network
namespaces (root only), for tests and benchmarks of players behind NAT.

    with HomeBed() as bed:                      # the internet and the publisher's services
        published = bed.publish("setup.bin", 8 * MiB)
        bed.seed(published, rate=2 * MiB)
        router = bed.add_router(up=512 * KiB, down=4 * MiB, upnp=True)
        player = bed.add_player(router)
        bed.start(player, "leech", [...])       # a swarm.Process running inside the player's namespace
        bed.mappings(router)                    # miniupnpd's port mappings in the router's table

The "internet" is a bridge in a namespace of its own, on 198.18.0.0/15, the
range set aside for benchmarking network devices (RFC 2544): public-looking,
routed nowhere. The publisher's namespace holds the tracker, the HTTP server
of the metainfo, the seed, a STUN server (two addresses, two ports), a UDP
echo server for game pings and a TCP sink for bulk uploads. Each router
namespace joins the internet with its WAN port and serves a LAN bridge on
192.168.1.0/24 behind it: NAT (MASQUERADE) and a stateful firewall that drops
(or, with reject=True, refuses with RST / ICMP) what nobody asked for, its
uplink shaped on the WAN's egress and its downlink on the LAN's egress, each
with a token bucket and a deep modem queue, no hairpinning, and optionally
miniupnpd (UPnP IGD and NAT-PMP/PCP on the LAN side). miniupnpd takes
198.18/15 for a reserved range, as it does every private one, and maps
nothing until its STUN check finds the address untranslated: the publisher's
STUN server gives it that answer. A router with nat=False stands for a player
on a public address (it routes, answers ARP for its player on the internet
and filters nothing). Several players behind one router make a café.

No namespace of the bed has a link to the machine's own network namespace:
nothing in it can send off the machine. Everything is named with a prefix
holding the process id; leaving the `with` block (also on an exception, on
Ctrl-C, on SIGTERM or when `max_seconds` run out) stops every process and
deletes every namespace, with its links. Namespaces a killed run left behind
are deleted by the next bed.
"""
import json
import os
import re
import signal
import subprocess
import threading
import time

import swarm

KiB = 1024
MiB = 1024 * KiB
NAMESPACE_PREFIX = "qbed"
INTERNET_PREFIX = 15
PUBLISHER = "198.18.0.10"  # the tracker, the HTTP server and the seed
STUN_ADDRESSES = ("198.18.0.2", "198.18.0.3")
STUN_PORT = 3478
ECHO = ("198.18.0.4", 7)
SINK = ("198.18.0.4", 9)
TRACKER_PORT = 6969
HTTP_PORT = 80
LAN_ROUTER = "192.168.1.1"
COMMAND_TIMEOUT = 30
# Tearing down waits longer: while the kernel still frees the namespaces of
# earlier tests, a process's exit and the listing of a namespace's processes
# can take tens of seconds.
TEARDOWN_TIMEOUT = 120
# IPv4 and TCP headers of a data segment: 20 + 20 bytes and Linux's timestamps option.
TCP_IP_HEADERS = 52


class BedError(Exception):
    pass


def missing_for_bed():
    """What keeps the bed from running here, in words; None when nothing does."""
    if os.geteuid() != 0:
        return "the home-router bed needs root (network namespaces, iptables, tc)"
    for program, package in (("ip", "iproute2"), ("tc", "iproute2"), ("iptables-legacy", "iptables"),
                             ("miniupnpd", "miniupnpd and miniupnpd-iptables"), ("opentracker", "opentracker")):
        if not _which(program):
            return "%s is missing (package %s; scripts/install-deps installs it)" % (program, package)
    return None


def _which(program):
    return any(os.access(os.path.join(d, program), os.X_OK)
               for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"])


def run(argv, timeout=COMMAND_TIMEOUT, check=True, stdin=None):
    """Runs a command on the host to its end; returns its output."""
    try:
        done = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BedError("%s did not end within %.0f s" % (" ".join(argv), timeout))
    if check and done.returncode != 0:
        raise BedError("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.strip()))
    return done.stdout


def remove_stale_namespaces():
    """Deletes the namespaces of beds whose process is gone (a killed run),
    after killing what still runs in them."""
    for line in run(["ip", "netns", "list"]).splitlines():
        match = re.match(r"(%s(\d+)-\S+)" % NAMESPACE_PREFIX, line)
        if match and not os.path.exists("/proc/%s" % match.group(2)):
            delete_namespace(match.group(1))


def delete_namespace(name):
    """Kills what still runs in the namespace `name` (a process that left its
    process group), then deletes it with its links."""
    for pid in run(["ip", "netns", "pids", name], TEARDOWN_TIMEOUT, check=False).split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    run(["ip", "netns", "delete", name], TEARDOWN_TIMEOUT, check=False)


class Namespace:
    """One network namespace of the bed."""

    def __init__(self, name):
        self.name = name

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def run(self, argv, timeout=COMMAND_TIMEOUT, check=True, stdin=None):
        return run(self.argv(argv), timeout, check, stdin)

    def ip(self, *args):
        return run(["ip", "-n", self.name] + list(args))

    def sysctl(self, name, value):
        self.run(["sysctl", "-q", "-w", "%s=%s" % (name, value)])

    def link_bytes(self, device):
        """(received, sent) bytes of a link of this namespace."""
        stats = json.loads(self.ip("-s", "-j", "link", "show", "dev", device))[0]["stats64"]
        return stats["rx"]["bytes"], stats["tx"]["bytes"]


class Router(Namespace):
    """A home router: its WAN address, LAN and players."""

    def __init__(self, name, index, wan_address, nat, upnp):
        super().__init__(name)
        self.index = index
        self.wan_address = wan_address
        self.nat = nat
        self.upnp = upnp
        self.players = []
        self.miniupnpd = None


class Player(Namespace):
    """A player's computer behind a router."""

    def __init__(self, name, router, address):
        super().__init__(name)
        self.router = router
        self.address = address

    def link_local_address(self):
        """Its IPv6 link-local address on the LAN (local discovery may call over it), or None."""
        for entry in json.loads(self.ip("-6", "-j", "addr", "show", "dev", "eth0", "scope", "link")):
            for info in entry.get("addr_info", []):
                return info["local"]
        return None

    def public_address(self):
        """The address the internet sees this player at."""
        return self.router.wan_address if self.router.nat else self.address


class HomeBed:
    """The bed: the internet and the publisher's services once entered, routers
    and players as added; everything ends when the `with` block does, or when
    `max_seconds` run out (a SIGINT to this process). `keep` keeps the scratch
    folder (logs, miniupnpd's configs)."""

    def __init__(self, max_seconds=900, keep=False):
        self.prefix = "%s%d-" % (NAMESPACE_PREFIX, os.getpid())
        self.max_seconds = max_seconds
        self.swarm = swarm.Swarm(keep=keep)
        self.namespaces = []
        self.routers = []
        self._timer = None
        self._previous_sigterm = None

    # -- life cycle

    def __enter__(self):
        problem = missing_for_bed()
        if problem:
            raise BedError(problem)
        remove_stale_namespaces()
        if threading.current_thread() is threading.main_thread():
            self._previous_sigterm = signal.signal(signal.SIGTERM, _raise_interrupt)
        # A signal, unlike _thread.interrupt_main, also ends a wait in a system call.
        self._timer = threading.Timer(self.max_seconds, os.kill, (os.getpid(), signal.SIGINT))
        self._timer.daemon = True
        self._timer.start()
        try:
            self._build_internet()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self._timer:
            self._timer.cancel()
        try:
            self.swarm.__exit__(*exc)
        finally:
            for ns in reversed(self.namespaces):
                delete_namespace(ns.name)
            self.namespaces = []
            if self._previous_sigterm is not None:
                signal.signal(signal.SIGTERM, self._previous_sigterm)
                self._previous_sigterm = None
        return False

    def _add_namespace(self, ns):
        run(["ip", "netns", "add", ns.name])
        self.namespaces.append(ns)
        ns.ip("link", "set", "lo", "up")
        return ns

    def _build_internet(self):
        self.internet = self._add_namespace(Namespace(self.prefix + "inet"))
        self.internet.ip("link", "add", "inet", "type", "bridge", "mcast_snooping", "0")
        self.internet.ip("link", "set", "inet", "up")
        self.internet.sysctl("net.bridge.bridge-nf-call-iptables", 0)
        self.publisher = self._add_namespace(Namespace(self.prefix + "pub"))
        self._join_internet(self.publisher, "pub", "eth0")
        for address in (PUBLISHER, ECHO[0]) + STUN_ADDRESSES:
            self.publisher.ip("addr", "add", "%s/%d" % (address, INTERNET_PREFIX), "dev", "eth0")
        services = os.path.join(swarm.HERE, "bed_services.py")
        for name, argv in (("stun", ["stun", STUN_ADDRESSES[0], STUN_ADDRESSES[1], "--port", str(STUN_PORT),
                                     "--other-port", str(STUN_PORT + 1)]),
                           ("echo", ["echo", ECHO[0], str(ECHO[1])]),
                           ("sink", ["sink", SINK[0], str(SINK[1])])):
            self.start(self.publisher, name, [swarm.PYTHON, services] + argv).wait_for_line("ready", 10)

    def _join_internet(self, ns, port_name, device):
        """Links `ns` to the internet bridge; its end is `device`, up."""
        self.internet.ip("link", "add", port_name, "type", "veth", "peer", "name", device, "netns", ns.name)
        self.internet.ip("link", "set", port_name, "master", "inet", "up")
        ns.ip("link", "set", device, "up")

    # -- building

    def add_router(self, up=512 * KiB, down=4 * MiB, queue_ms=400, upnp=False, nat=True, reject=False):
        """A home router on the internet; rates in bytes per second (0: unshaped).
        `reject`: answer unsolicited TCP with RST and the rest with ICMP
        port unreachable, instead of dropping it silently."""
        index = len(self.routers) + 1
        router = Router(self.prefix + "r%d" % index, index, "198.18.1.%d" % index, nat, upnp)
        self._add_namespace(router)
        self.routers.append(router)
        self._join_internet(router, "r%d" % index, "wan")
        router.ip("addr", "add", "%s/%d" % (router.wan_address, INTERNET_PREFIX), "dev", "wan")
        router.ip("link", "add", "lan", "type", "bridge", "mcast_snooping", "0")
        router.ip("addr", "add", LAN_ROUTER + "/24", "dev", "lan")
        router.ip("link", "set", "lan", "up")
        router.sysctl("net.ipv4.ip_forward", 1)
        # Bridged LAN traffic would otherwise pass the router's iptables and be dropped.
        router.sysctl("net.bridge.bridge-nf-call-iptables", 0)
        if not nat:
            router.sysctl("net.ipv4.conf.wan.proxy_arp", 1)
            router.sysctl("net.ipv4.conf.lan.proxy_arp", 1)
        router.run(["iptables-legacy-restore"], stdin=_router_rules(nat, reject))
        for device, rate in (("wan", up), ("lan", down)):
            if rate:
                burst = max(16 * KiB, rate // 64)
                router.run(["tc", "qdisc", "add", "dev", device, "root", "tbf", "rate", "%dbit" % (rate * 8),
                            "burst", str(burst), "latency", "%dms" % queue_ms])
        if upnp:
            if not nat:
                raise BedError("a router without NAT has nothing to map")
            self._start_miniupnpd(router)
        return router

    def _start_miniupnpd(self, router):
        work = self.swarm.folder(router.name + "-miniupnpd")
        conf = os.path.join(work, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write("ext_ifname=wan\nlistening_ip=lan\nhttp_port=5000\nenable_natpmp=yes\nenable_upnp=yes\n"
                    "ext_perform_stun=yes\next_stun_host=%s\next_stun_port=%d\n"
                    "secure_mode=yes\nsystem_uptime=yes\nnotify_interval=30\nclean_ruleset_interval=600\n"
                    "uuid=00000000-0000-4000-8000-%012d\nlease_file=%s\n"
                    "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n"
                    % (STUN_ADDRESSES[0], STUN_PORT, router.index, os.path.join(work, "leases")))
        router.miniupnpd = self.start(router, "miniupnpd-r%d" % router.index,
                                      ["miniupnpd", "-f", conf, "-d", "-P", os.path.join(work, "pid")])
        deadline = time.monotonic() + 15
        while "HTTP listening on port" not in router.miniupnpd.output():
            if router.miniupnpd.popen.poll() is not None or time.monotonic() > deadline:
                raise BedError("miniupnpd on %s did not start:\n%s" % (router.name, router.miniupnpd.output()))
            time.sleep(0.05)

    def add_player(self, router):
        """A player's computer on `router`'s LAN (a router with nat=False gives
        it a public address)."""
        number = len(router.players) + 1
        address = "192.168.1.%d" % (10 + number) if router.nat else "198.19.%d.%d" % (router.index, 10 + number)
        player = Player("%sp%d-%d" % (self.prefix, router.index, number), router, address)
        self._add_namespace(player)
        router.players.append(player)
        router.ip("link", "add", "p%d" % number, "type", "veth", "peer", "name", "eth0", "netns", player.name)
        router.ip("link", "set", "p%d" % number, "master", "lan", "up")
        player.ip("link", "set", "eth0", "up")
        if router.nat:
            player.ip("addr", "add", address + "/24", "dev", "eth0")
        else:
            player.ip("addr", "add", address + "/32", "dev", "eth0")
            player.ip("route", "add", LAN_ROUTER, "dev", "eth0")
            router.ip("route", "add", address, "dev", "lan")
        player.ip("route", "add", "default", "via", LAN_ROUTER)
        return player

    # -- processes and figures

    def start(self, ns, name, argv, env=None):
        """Starts `argv` inside `ns`; a swarm.Process, stopped with the bed."""
        return self.swarm.start(name, ns.argv(argv), env)

    def python(self, ns, code, timeout=COMMAND_TIMEOUT):
        """Runs Python `code` inside `ns` with the integration helpers importable."""
        env = dict(os.environ, PYTHONPATH=swarm.HERE)
        try:
            done = subprocess.run(ns.argv([swarm.PYTHON, "-c", code]), capture_output=True, text=True,
                                  timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            raise BedError("Python in %s did not end within %.0f s" % (ns.name, timeout))
        if done.returncode != 0:
            raise BedError("Python in %s failed: %s" % (ns.name, done.stderr.strip()[-2000:]))
        return done.stdout

    def mappings(self, router):
        """miniupnpd's port mappings in the router's NAT table: a sorted list of
        (protocol, external port, internal address, internal port). iptables
        1.8 lists miniupnpd's DNAT rules without their target ("unsupported
        revision"), so the internal side comes from the matching rule of its
        postrouting chain."""
        if not router.nat:
            return []
        nat = router.run(["iptables-legacy", "-t", "nat", "-L", "MINIUPNPD", "-n"])
        external = set(re.findall(r"^DNAT\s.*\s(tcp|udp) dpt:(\d+)", nat, re.M))
        inside = router.run(["iptables-legacy", "-t", "nat", "-S", "MINIUPNPD-POSTROUTING"])
        found = []
        for source, protocol, port, to_port in re.findall(
                r"-s ([\d.]+)/32 -p (tcp|udp) -m \w+ --sport (\d+) -j MASQUERADE --to-ports (\d+)", inside):
            if (protocol, to_port) in external:
                found.append((protocol, int(to_port), source, int(port)))
        return sorted(found)

    def mapping_protocols(self, router):
        """Which of UPnP and NAT-PMP/PCP miniupnpd has mapped a port for, from its log."""
        log = router.miniupnpd.output() if router.miniupnpd else ""
        seen = set()
        if re.search(r"AddPortMapping: ext port", log):
            seen.add("UPnP")
        if re.search(r"NAT-PMP.*(mapping|redirect)|PCP MAP: added", log):
            seen.add("NAT-PMP/PCP")
        return seen

    def wan_bytes(self, router):
        """(received, sent) bytes through the router's WAN port: its downlink and uplink."""
        return router.link_bytes("wan")

    def link_payload(self, router):
        """TCP payload bytes that came in through the router's WAN port. The
        port's own byte count holds the headers too, whose share varies from
        run to run with how the senders' segments were merged on the way."""
        rule = router.run(["iptables-legacy", "-n", "-v", "-x", "-L", "FORWARD", "1"]).split()
        packets, size = int(rule[0]), int(rule[1])
        return size - packets * TCP_IP_HEADERS

    def lan_bytes_between_players(self, router):
        """Bytes the players of a LAN received from each other (not through the router)."""
        received = sum(p.link_bytes("eth0")[0] for p in router.players)
        return received - router.link_bytes("lan")[1]

    def count_sources(self, player, addresses):
        """Counts from now on what `player` receives from each of `addresses` (IPv4 or IPv6)."""
        for tool, mask, family in (("iptables-legacy-restore", 32, [a for a in addresses if ":" not in a]),
                                   ("ip6tables-legacy-restore", 128, [a for a in addresses if ":" in a])):
            rules = "*filter\n:INPUT ACCEPT [0:0]\n:QBED_SOURCES - [0:0]\n-A INPUT -j QBED_SOURCES\n%sCOMMIT\n" % (
                "".join("-A QBED_SOURCES -s %s/%d\n" % (a, mask) for a in family))
            player.run([tool], stdin=rules)

    def received_from(self, player):
        """{address: bytes} received since count_sources."""
        counts = {}
        for tool in ("iptables-legacy", "ip6tables-legacy"):
            listing = player.run([tool, "-n", "-v", "-x", "-L", "QBED_SOURCES"])
            for line in listing.splitlines()[2:]:
                fields = line.split()
                if len(fields) >= 7:
                    counts[fields[6]] = counts.get(fields[6], 0) + int(fields[1])
        return counts

    # -- the publisher

    def publish(self, name, size, piece_size=256 * KiB):
        """A payload of `size` bytes, its torrent, a tracker tracking it and an
        HTTP server serving the scratch folder, all in the publisher's namespace;
        returns a swarm.Published (the torrent at <scratch>/<name>.torrent, at
        self.http_url + "/" + name + ".torrent")."""
        announce = "http://%s:%d/announce" % (PUBLISHER, TRACKER_PORT)
        seed_dir = self.swarm.folder("seed")
        payload = swarm.make_payload(os.path.join(seed_dir, name), size)
        torrent = self.swarm.path(name + ".torrent")
        infohash = swarm.make_torrent(payload, announce, torrent, piece_size)
        self.start_tracker([infohash])
        self.start(self.publisher, "http", [swarm.PYTHON, "-m", "http.server", str(HTTP_PORT), "--bind", PUBLISHER,
                                            "--directory", self.swarm.dir])
        self.http_url = "http://%s:%d" % (PUBLISHER, HTTP_PORT)
        self.python(self.publisher, "import swarm; swarm.wait_for_port(%d, 10, %r)" % (HTTP_PORT, PUBLISHER))
        return swarm.Published(name, payload, seed_dir, torrent, infohash, announce)

    def start_tracker(self, infohashes):
        """A fresh opentracker (an earlier one of this bed stopped first)."""
        for p in [p for p in self.swarm.processes if p.name == "opentracker"]:
            p.stop()
            self.swarm.processes.remove(p)
        root = self.swarm.folder("tracker")
        os.chmod(root, 0o755)
        with open(os.path.join(root, "whitelist.txt"), "w") as f:
            f.write("".join(h + "\n" for h in infohashes) + swarm.READINESS_PROBE_INFOHASH + "\n")
        os.chmod(os.path.join(root, "whitelist.txt"), 0o644)
        conf = os.path.join(root, "opentracker.conf")
        with open(conf, "w") as f:
            f.write("listen.tcp_udp %s:%d\naccess.whitelist ./whitelist.txt\ntracker.rootdir %s\n"
                    "tracker.user nobody\n" % (PUBLISHER, TRACKER_PORT, root))
        self.start(self.publisher, "opentracker", ["opentracker", "-f", conf])
        self.python(self.publisher, "import swarm; swarm.wait_for_tracker('http://%s:%d/announce', 10)"
                    % (PUBLISHER, TRACKER_PORT), timeout=15)

    def seed(self, published, rate, name="seed", max_seconds=None):
        """The publisher's libtorrent seed capped at `rate` bytes/s (0: none);
        it prints its totals when stopped (swarm.Process.stop)."""
        argv = [swarm.PYTHON, os.path.join(swarm.HERE, "lt_peer.py"), "--torrent", published.torrent,
                "--dir", published.seed_dir, "--address", PUBLISHER, "--port", "6881", "--seed",
                "--upload-limit", str(rate), "--limits-on-loopback",
                "--max-seconds", str(max_seconds or self.max_seconds)]
        p = self.start(self.publisher, name, argv)
        swarm.listening_port(p)
        return p


def _raise_interrupt(*_):
    raise KeyboardInterrupt


def _router_rules(nat, reject):
    """The router's iptables (legacy tables, where miniupnpd writes its own),
    with miniupnpd's chains hooked in as its own start script would."""
    refuse = ("-A {chain} -i wan -p tcp -j REJECT --reject-with tcp-reset\n"
              "-A {chain} -i wan -j REJECT --reject-with icmp-port-unreachable\n") if reject else ""
    stun = "".join("-A INPUT -i wan -p udp -s %s -j ACCEPT\n" % a for a in STUN_ADDRESSES)
    # The first forwarding rule only counts the TCP that comes in from the internet (link_payload).
    count = "-A FORWARD -i wan -p tcp\n"
    if not nat:
        return "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n" + count + "COMMIT\n"
    return ("*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"
            ":MINIUPNPD - [0:0]\n:MINIUPNPD-POSTROUTING - [0:0]\n"
            "-A PREROUTING -i wan -j MINIUPNPD\n-A POSTROUTING -o wan -j MINIUPNPD-POSTROUTING\n"
            "-A POSTROUTING -o wan -j MASQUERADE\nCOMMIT\n"
            "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            ":POSTROUTING ACCEPT [0:0]\n:MINIUPNPD - [0:0]\n-A PREROUTING -i wan -j MINIUPNPD\nCOMMIT\n"
            "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n:MINIUPNPD - [0:0]\n"
            "-A INPUT -i lo -j ACCEPT\n-A INPUT -i lan -j ACCEPT\n"
            "-A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
            # The router's own check of what is in front of it: answers come from the STUN server's other address.
            + stun + refuse.format(chain="INPUT") + count
            + "-A FORWARD -i lan -o wan -j ACCEPT\n"
            "-A FORWARD -i wan -o lan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
            "-A FORWARD -i wan ! -o wan -j MINIUPNPD\n"
            + refuse.format(chain="FORWARD") + "COMMIT\n")
