"""The Windows console program's local discovery under Wine, each run in a
network namespace of its own (root) so that nothing leaves the machine: where
loopback carries the discovery group the program announces on it, and where
no multicast route exists it runs on without discovery. A fresh Wine prefix
per run, so that its wineserver (which owns the sockets) lives in the namespace.
Needs QFDL_WINDOWS_BIN (the cross build's bin folder)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import swarm  # noqa: E402

BIN = os.environ.get("QFDL_WINDOWS_BIN", os.path.join(HERE, "..", "..", "build-windows", "bin"))
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
MISSING = "needs root (network namespaces)" if os.geteuid() != 0 else None

# Inside the namespace: an HTTP server for the torrent, whose tracker is not on
# this host (so discovery runs), then the program for 30 s; prints whether it
# still ran and the namespace's count of multicast datagrams sent.
RUN = r"""
set -u
ip link set lo up
if [ "$GROUP_ON_LOOPBACK" = 1 ]; then
  ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1
fi
sent() { python3 -c "
lines = [l.split() for l in open('/proc/net/netstat') if l.startswith('IpExt')]
print(dict(zip(*lines))['OutMcastPkts'])"; }
python3 -m http.server 8765 --bind 127.0.0.1 --directory "$PUBLISHED" >/dev/null 2>&1 &
http=$!
timeout 240 "$WINE" wineboot --init >/dev/null 2>&1
timeout 60 "$WINE" "$BIN/qfdl-cli.exe" --source-url http://127.0.0.1:8765/setup.bin.data --no-launch 'C:\lpd' \
  >"$PUBLISHED/cli.log" 2>&1 </dev/null &
cli=$!
sleep 30
if kill -0 $cli 2>/dev/null; then echo running; else echo ended; fi
echo "sent $(sent)"
kill $cli $http 2>/dev/null
timeout 30 "$WINESERVER" -k
wait
"""


@unittest.skipIf(MISSING, MISSING)
class WineLocalDiscoveryTest(unittest.TestCase):
    def run_program(self, group_on_loopback):
        root = tempfile.mkdtemp(prefix="qfdl-wine-lpd-")
        self.addCleanup(shutil.rmtree, root, True)
        published = os.path.join(root, "published")
        os.mkdir(published)
        payload = swarm.make_payload(os.path.join(published, "setup.bin"), 1024 * 1024)
        swarm.make_torrent(payload, "http://10.255.255.1:6969/announce", os.path.join(published, "setup.bin.torrent"))
        env = dict(os.environ, WINEPREFIX=os.path.join(root, "prefix"), WINEARCH="win64", WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=", WINE=WINE, WINESERVER=WINESERVER, BIN=BIN,
                   PUBLISHED=published, GROUP_ON_LOOPBACK="1" if group_on_loopback else "0")
        done = subprocess.run(["unshare", "--net", "sh", "-c", RUN], env=env, capture_output=True, text=True,
                              timeout=420)
        with open(os.path.join(published, "cli.log"), "rb") as f:
            log = f.read().decode("utf-8", "replace")
        return done.stdout.split(), done.stdout + done.stderr + log[-2000:]

    def test_announces_where_the_group_is_routed(self):
        words, output = self.run_program(group_on_loopback=True)
        self.assertIn("running", words, output)
        self.assertGreater(int(words[words.index("sent") + 1]), 0, output)

    def test_runs_on_without_a_multicast_route(self):
        words, output = self.run_program(group_on_loopback=False)
        self.assertIn("running", words, output)
        self.assertEqual(words[words.index("sent") + 1], "0", output)


if __name__ == "__main__":
    unittest.main()
