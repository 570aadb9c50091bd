"""Our players behind home routers ask them to forward their port: through
miniupnpd (UPnP IGD, PCP, NAT-PMP) the mapping is made, shown, used and
deleted when the tool ends; a killed run's mapping is taken up again; and
routers that answer nothing, refuse, or answer errors leave the download and
the tool's end alone. Needs root (the home-router bed); skipped otherwise."""
import os
import re
import shutil
import signal
import time
import unittest

import homebed
import swarm

MISSING = homebed.missing_for_bed()
PAYLOAD = "setup.bin"
MAPPED = re.compile("端口 (\\d+) 已映射".encode())
NOT_REACHABLE = "其他玩家无法连接到你；下载仍可进行"
IP = shutil.which("ip") or "/usr/sbin/ip"

# A router's UPnP server that finds the WAN service and then answers every
# call with an error ("errors"), or never answers over HTTP at all ("hang").
FAKE_IGD = r'''
import http.server, socket, sys, threading, time
mode, lan = sys.argv[1], "192.168.1.1"
desc = (b'<?xml version="1.0"?><root><device><serviceList><service><serviceType>'
        b'urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl</controlURL>'
        b'</service></serviceList></device></root>')
fault = (b'<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>501</errorCode>'
         b'</UPnPError></detail></s:Fault></s:Body></s:Envelope>')
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        if mode == "hang":
            time.sleep(3600)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer(200, desc)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(500, fault)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer((lan, 5000), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ssdp.bind(("", 1900))
ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("239.255.255.250") + socket.inet_aton(lan))
print("ready", flush=True)
while True:
    data, sender = ssdp.recvfrom(2048)
    if data.startswith(b"M-SEARCH"):
        ssdp.sendto(b"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                    b"LOCATION: http://192.168.1.1:5000/desc.xml\r\n\r\n", sender)
'''


@unittest.skipIf(MISSING, MISSING)
class PortMappingBedTest(unittest.TestCase):
    def setUp(self):
        self.bed = homebed.HomeBed(max_seconds=280).__enter__()
        self.addCleanup(self.bed.__exit__, None, None, None)
        self.published = self.bed.publish(PAYLOAD, 12 * homebed.MiB)
        self.bed.seed(self.published, rate=2 * homebed.MiB)

    def cli(self, player, *engine_options, finish=True):
        """qfdl-cli with the product's defaults in `player`'s namespace, on a terminal."""
        name = "%s-%d" % (player.name, len(os.listdir(self.bed.swarm.dir)))
        argv = [IP, "netns", "exec", player.name, swarm.CLI, "--source-url",
                "%s/%s.data" % (self.bed.http_url, PAYLOAD), "--no-launch"]
        argv += ["--finish-when-done"] if finish else []
        folder = self.bed.swarm.folder(name)
        argv += [folder, "--", "--data_dir", self.bed.swarm.folder(name + "-data")]
        terminal = swarm.Terminal(argv + list(engine_options), dict(os.environ))
        terminal.folder = folder
        self.addCleanup(terminal.close)
        return terminal

    @staticmethod
    def mapped_port(terminal):
        """The port the status line says the router forwards (the tool listens on a random one)."""
        found = terminal.wait_for(lambda out: MAPPED.search(out), 60, "a mapped port in the status line")
        return int(found.group(1))

    def ours(self, router, player):
        return [m for m in self.bed.mappings(router) if m[0] == "tcp" and m[2] == player.address]

    def test_players_map_their_port_and_the_mapping_goes_when_the_tool_ends(self):
        routers = [self.bed.add_router(upnp=True) for _ in range(2)]
        players = [self.bed.add_player(router) for router in routers]
        terminals = [self.cli(player) for player in players]
        for router, player, terminal in zip(routers, players, terminals):
            port = self.mapped_port(terminal)
            self.assertEqual(self.ours(router, player), [("tcp", port, player.address, port)])
        for router, player, terminal in zip(routers, players, terminals):
            self.assertEqual(terminal.wait_exit(120), 0, terminal.text())
            self.assertTrue(swarm.same_bytes(self.published.payload, os.path.join(terminal.folder, PAYLOAD)))
            self.assertEqual(self.ours(router, player), [], "the mapping outlived the tool")

    def test_a_killed_runs_mapping_is_replaced_or_taken_up_not_duplicated(self):
        router = self.bed.add_router(upnp=True)
        player = self.bed.add_player(router)

        def kill(terminal):
            os.kill(terminal.pid, signal.SIGKILL)  # its mapping stays behind
            terminal.wait_exit(10)

        # Each run listens on a random port: the next run deletes what the killed one left.
        first = self.cli(player, finish=False)
        first_port = self.mapped_port(first)
        kill(first)
        self.assertEqual(self.ours(router, player), [("tcp", first_port, player.address, first_port)])
        second = self.cli(player, finish=False)
        port = self.mapped_port(second)
        deadline = time.monotonic() + 20
        while len(self.ours(router, player)) > 1 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.ours(router, player), [("tcp", port, player.address, port)])
        kill(second)
        # A run on the same port takes the mapping up again.
        again = self.cli(player, "--minport", str(port), "--maxport", str(port))
        self.assertEqual(self.mapped_port(again), port)
        self.assertEqual(self.ours(router, player), [("tcp", port, player.address, port)])
        self.assertEqual(again.wait_exit(120), 0, again.text())
        self.assertEqual(self.ours(router, player), [])

    def test_routers_that_do_not_help_leave_the_download_and_the_end_alone(self):
        bed = self.bed
        silent, refusing = bed.add_router(), bed.add_router(reject=True)
        erring, hanging, denying = bed.add_router(), bed.add_router(), bed.add_router(upnp=True)
        for router, mode in ((erring, "errors"), (hanging, "hang")):
            bed.start(router, "igd-" + mode, [swarm.PYTHON, "-c", FAKE_IGD, mode]).wait_for_line("ready", 10)
        cases = [(silent, ()), (refusing, ()), (erring, ()), (hanging, ()),
                 # miniupnpd allows only ports from 1024 up: it refuses to map this one.
                 (denying, ("--minport", "1000", "--maxport", "1000"))]
        runs = [(router, self.cli(bed.add_player(router), *options)) for router, options in cases]
        for router, terminal in runs:
            with self.subTest(router=router.name):
                terminal.wait_for(lambda out: NOT_REACHABLE.encode() in out, 60, "the not-reachable notice")
                self.assertEqual(terminal.wait_exit(120), 0, terminal.text())
                self.assertEqual(bed.mappings(router), [])


if __name__ == "__main__":
    unittest.main()
