#!/usr/bin/python3
"""The Windows programs under wine64 on a virtual X display: the unit tests of
the Windows build, the console program downloading from a local swarm, and the
dialog driven through a whole download to the installer's start.

Needs QFDL_WINDOWS_BIN (the cross build's bin folder) and DISPLAY (an X server
such as Xvfb); scripts/test-windows provides both. Screenshots of the running
dialog are left in QFDL_WINDOWS_ARTIFACTS (default: beside the bin folder).
Run with /usr/bin/python3 (the Python that has libtorrent)."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import swarm  # noqa: E402

BIN = os.environ.get("QFDL_WINDOWS_BIN", os.path.join(HERE, "..", "..", "build-windows", "bin"))
ARTIFACTS = os.environ.get("QFDL_WINDOWS_ARTIFACTS", os.path.join(BIN, "..", "windows-artifacts"))
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
TITLE = "《青锋录》快速下载工具"
MiB = 1024 * 1024
# Hostile inputs come from an address of their own: the engine keeps one
# connection per address, and the seed already holds 127.0.0.1.
ATTACKER_ADDRESS = "127.0.0.2"


class WinePrefix:
    """A Wine prefix of this run's own, booted once, with CJK fonts linked in."""

    def __init__(self, root):
        self.path = os.path.join(root, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.run(["wineboot", "--init"], timeout=180)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=180, check=True)
        self.run(["reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink",
                  "/v", "Tahoma", "/t", "REG_MULTI_SZ", "/d", "wqy-microhei.ttc,WenQuanYi Micro Hei", "/f"], timeout=60)
        # Without a window manager Wine then draws the title bars itself.
        self.run(["reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f"], timeout=60)

    def set_dpi(self, dpi):
        """Display scaling for the programs started from now on (96 is 100 %)."""
        for key in (r"HKCC\Software\Fonts", r"HKCU\Control Panel\Desktop"):
            self.run(["reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"], timeout=60)
        self.stop()
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def run(self, argv, timeout, **kw):
        return subprocess.run([WINE] + argv, env=self.env, timeout=timeout, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, **kw)

    def start(self, argv, log):
        return subprocess.Popen([WINE] + argv, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)

    def resume_folder(self):
        users = self.drive_c("users")
        for user in os.listdir(users):
            folder = os.path.join(users, user, "AppData", "Roaming", ".bittorrent", "data", "resume")
            if os.path.isdir(folder):
                return folder
        return None

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.2)
    raise AssertionError("no %s within %.0f s" % (what, timeout))


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, timeout=30).stdout.split()


def visible_window(name):
    found = xdotool("search", "--onlyvisible", "--name", name)
    return found[-1] if found else None


def press(window, key):
    subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", key], timeout=30)


def dialog_after(notice):
    """Closes the notice box and returns the download dialog that follows it
    (under the same title; the closing box can still be found for a moment)."""
    press(notice, "Return")

    def dialog():
        window = visible_window(TITLE)
        return window if window != notice else None
    return wait_until(dialog, 30, "download dialog")


def peer_ports(announce, infohash):
    """The ports of the peers the tracker lists for `infohash` (announcing
    itself with port 1 to ask)."""
    query = "info_hash=%s&peer_id=%s&port=1&uploaded=0&downloaded=0&left=1&compact=1" % (
        urllib.parse.quote_from_bytes(bytes.fromhex(infohash)), "-QT0000-wineprobe000")
    try:
        answer = urllib.request.urlopen(announce + "?" + query, timeout=5).read()
        at = answer.index(b"5:peers") + 7
        colon = answer.index(b":", at)
        peers = answer[colon + 1:colon + 1 + int(answer[at:colon])]
    except (OSError, ValueError):
        return set()
    return {int.from_bytes(peers[i + 4:i + 6], "big") for i in range(0, len(peers) - 5, 6)}


def attack(port, infohash):
    """Connects from ATTACKER_ADDRESS to 127.0.0.1:`port` once per hostile
    input and sends it; returns how many inputs were delivered."""
    handshake = b"\x13BitTorrent protocol" + bytes(8) + infohash + b"-XX0000-" + os.urandom(12)
    inputs = [
        os.urandom(4096),
        b"\x13BitTorrent protocol" + bytes(8) + os.urandom(40),          # a torrent it does not have
        handshake + b"\xff\xff\xff\xff\x07" + os.urandom(64),          # a message of 4 GiB
        handshake + (5).to_bytes(4, "big") + b"\x05\xff\xff\xff\xff",     # a bitfield of the wrong size
        handshake + (13).to_bytes(4, "big") + b"\x06" + bytes(4) + bytes(4) + b"\xff\xff\xff\xff",  # a huge request
        bytes(68),
    ]
    delivered = 0
    for data in inputs:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5,
                                          source_address=(ATTACKER_ADDRESS, 0)) as s:
                s.sendall(data)
                delivered += 1
                time.sleep(0.2)
        except OSError:
            pass
    return delivered


def end(*programs):
    """Kills those of `programs` (None for one never started) still running."""
    for program in programs:
        if program and program.poll() is None:
            program.kill()
            program.wait(30)


def exit_code(program, timeout, log):
    """`program`'s exit code once it ends within `timeout` seconds; otherwise
    fails with the end of its console output (`log`), which shows where it stood."""
    try:
        return program.wait(timeout)
    except subprocess.TimeoutExpired:
        with open(log, "rb") as f:
            tail = f.read()[-4000:].decode("utf-8", "replace").replace("\r", "\n")
        raise AssertionError("still running after %d s; its output ends with:\n%s" % (timeout, tail)) from None


def window_size(window):
    """(width, height) of an X window, its frame included."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], stdout=subprocess.PIPE,
                         text=True, timeout=30).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["WIDTH"]), int(values["HEIGHT"])


def matching_blocks(original, copy, block=64 * 1024):
    """The share of `block`-sized pieces of `copy` that equal `original`'s."""
    if not os.path.exists(copy):
        return 0.0
    same = total = 0
    with open(original, "rb") as a, open(copy, "rb") as b:
        while True:
            x = a.read(block)
            if not x:
                break
            total += 1
            same += x == b.read(block)
    return same / total


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", path], timeout=60, check=True)
    return path


class WindowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qfdl-wine-")
        cls.wine = WinePrefix(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.wine.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.swarm = swarm.Swarm().__enter__()
        self.addCleanup(self.swarm.__exit__, None, None, None)

    def publish(self, name, payload_bytes, seed_rate=None):
        """Publishes `payload_bytes` as `name` with a tracker, a seed and an
        HTTP server; returns (source URL, payload path, infohash). The seed is
        libtorrent, or aria2 sending at most `seed_rate` (libtorrent does not
        limit peers on the local network)."""
        seed_dir = self.swarm.folder("seed")
        payload = os.path.join(seed_dir, name)
        with open(payload, "wb") as f:
            f.write(payload_bytes)
        port = swarm.free_port()
        announce = "http://127.0.0.1:%d/announce" % port
        infohash = swarm.make_torrent(payload, announce, self.swarm.path(name + ".torrent"))
        self.swarm.tracker([infohash], port)
        torrent = self.swarm.path(name + ".torrent")
        if seed_rate:
            _, self.seed_port = self.swarm.aria2("aria2-seed", torrent, seed_dir, seed=True,
                                                 extra=["--max-upload-limit=" + seed_rate])
        else:
            _, self.seed_port = self.swarm.lt_peer("lt-seed", torrent, seed_dir, seed=True, max_seconds=300)
        self.announce = announce
        base = self.swarm.http_server(self.swarm.dir)
        return base + "/" + name + ".data", payload, infohash

    def test_unit_tests_pass_under_wine(self):
        result = self.wine.run([os.path.join(BIN, "windows_tests.exe")], timeout=300)
        output = result.stdout.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, output[-6000:])
        self.assertIn("[  PASSED  ]", output)

    def test_signature_check_and_web_mark_with_the_systems_own_calls(self):
        """The stand-in installer signed with osslsigncode by two test
        certificates, unsigned, and altered after signing, checked through
        WinVerifyTrust; and the Zone.Identifier stream written and read back."""
        folder = self.swarm.folder("signed")
        original = os.path.join(BIN, "fake_installer.exe")
        shutil.copy(original, os.path.join(folder, "unsigned.exe"))
        for name, subject in (("signed", "qfdl test publisher"), ("other", "another publisher")):
            key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=" + subject, "-addext", "extendedKeyUsage=codeSigning"],
                           check=True, capture_output=True, timeout=60)
            root = os.path.join(folder, ("test" if name == "signed" else name) + "-root.cer")
            subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER", "-out", root], check=True, timeout=60)
            subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "QF setup", "-in", original,
                            "-out", os.path.join(folder, name + ".exe")], check=True, capture_output=True, timeout=60)
        with open(os.path.join(folder, "signed.exe"), "rb") as f:
            altered = bytearray(f.read())
        altered[len(altered) // 3] ^= 0xFF  # inside the code, far from the signature at the end
        with open(os.path.join(folder, "altered.exe"), "wb") as f:
            f.write(altered)
        env = dict(self.wine.env, QFDL_SIGNED_FILES="Z:" + folder.replace("/", "\\"))
        result = subprocess.run([WINE, os.path.join(BIN, "windows_tests.exe"),
                                 "--gtest_filter=CodeSignatureWin32.*:WebMarkWin32.*"], env=env, timeout=300,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = result.stdout.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, output[-6000:])
        self.assertIn("[  PASSED  ] 2 tests", output)

    def test_console_program_downloads_byte_identical_through_hostile_peers(self):
        payload = swarm.make_payload(self.swarm.path("payload"), 24 * MiB + 12345)
        with open(payload, "rb") as f:
            url, original, infohash = self.publish("setup.bin", f.read(), seed_rate="4M")
        seed_port = self.seed_port
        folder = "C:\\下载 cli"
        with open(os.path.join(self.root, "cli.log"), "wb") as log:
            program = self.wine.start([os.path.join(BIN, "qfdl-cli.exe"), "--source-url", url, "--finish-when-done",
                                       "--no-launch", folder], log)
            try:
                # Garbage, a wrong torrent and malformed messages at the engine's own port.
                ports = wait_until(lambda: peer_ports(self.announce, infohash) - {seed_port, 1}, 90,
                                   "engine's announce")
                self.assertIsNone(program.poll(), "the download ended before the attack")
                self.assertGreater(sum(attack(port, bytes.fromhex(infohash)) for port in ports), 0)
                self.assertEqual(exit_code(program, 240, os.path.join(self.root, "cli.log")), 0)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait(30)
        with open(os.path.join(self.root, "cli.log"), "rb") as f:
            output = f.read().decode("utf-8", "replace")
        self.assertTrue(swarm.same_bytes(original, self.wine.drive_c("下载 cli", "setup.bin")), output[-4000:])

    def test_console_program_seeds_with_the_automatic_upload_rate(self):
        """The product's default upload rate under Wine: Wine answers no
        connection's round trip (SIO_TCP_INFO), so the engine says so and
        seeds at the fixed fallback rate; a libtorrent leech that reaches only
        our program gets the whole file from it."""
        payload = swarm.make_payload(self.swarm.path("payload"), 384 * 1024 + 123)
        with open(payload, "rb") as f:
            url, original, infohash = self.publish("seeded.bin", f.read(), seed_rate="1M")
        log_path = os.path.join(self.root, "seeding-cli.log")
        with open(log_path, "wb") as log:
            program = self.wine.start([os.path.join(BIN, "qfdl-cli.exe"), "--source-url", url, "--no-launch",
                                       "C:\\seeding"], log)
            try:
                target = self.wine.drive_c("seeding", "seeded.bin")
                wait_until(lambda: os.path.exists(target) and swarm.same_bytes(original, target), 120,
                           "the download")
                ours = wait_until(lambda: peer_ports(self.announce, infohash) - {self.seed_port, 1}, 60,
                                  "our announce")
                leech_dir = self.swarm.folder("leech")
                leech, _ = self.swarm.lt_peer("lt-leech", self.swarm.path("seeded.bin.torrent"), leech_dir,
                                              connect=["127.0.0.1:%d" % port for port in ours],
                                              exit_when_complete=True, max_seconds=150, address=ATTACKER_ADDRESS,
                                              options=["--no-announce"])
                self.assertEqual(leech.wait(180), 0, leech.output()[-2000:])
                self.assertIsNone(program.poll(), "the console program ended instead of seeding")
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait(30)
        self.assertTrue(swarm.same_bytes(original, os.path.join(leech_dir, "seeded.bin")))
        with open(log_path, "rb") as f:
            output = f.read().decode("utf-8", "replace")
        self.assertIn("Cannot measure the delay of this system's connections; uploading at most 20 kB/s", output)

    def test_console_program_completes_from_a_web_seed_alone(self):
        """No tracker and no peer: the whole file from nginx, over WinHTTP,
        its requests keeping their connections open for the next ones."""
        import libtorrent as lt
        pub = self.swarm.folder("pub")
        payload = swarm.make_payload(os.path.join(pub, "setup.bin"), 24 * MiB + 4321)
        base, access_log = self.swarm.nginx(pub)
        storage = lt.file_storage()
        lt.add_files(storage, payload)
        made = lt.create_torrent(storage, 256 * 1024, flags=lt.create_torrent.v1_only)
        made.add_tracker("http://127.0.0.1:%d/announce" % swarm.free_port())  # nobody listens there
        made.add_url_seed(base + "/")
        lt.set_piece_hashes(made, pub)
        with open(os.path.join(pub, "setup.bin.torrent"), "wb") as f:
            f.write(lt.bencode(made.generate()))
        with open(os.path.join(self.root, "webseed-cli.log"), "wb") as log:
            program = self.wine.start([os.path.join(BIN, "qfdl-cli.exe"), "--source-url", base + "/setup.bin.data",
                                       "--finish-when-done", "--no-launch", "C:\\web seed"], log)
            try:
                self.assertEqual(exit_code(program, 180, os.path.join(self.root, "webseed-cli.log")), 0)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait(30)
        with open(os.path.join(self.root, "webseed-cli.log"), "rb") as f:
            output = f.read().decode("utf-8", "replace")
        self.assertTrue(swarm.same_bytes(payload, self.wine.drive_c("web seed", "setup.bin")), output[-4000:])
        with open(access_log) as f:
            ranged = [line.split() for line in f if line.startswith("206 ")]
        self.assertEqual(sum(int(fields[1]) for fields in ranged), os.path.getsize(payload))
        connections = {connection for connection, status in swarm.nginx_requests(access_log) if status == "206"}
        self.assertGreater(len(ranged), 2)
        self.assertLessEqual(len(connections), 2, ranged)  # one per request at once

    def test_dialog_downloads_and_starts_the_installer(self):
        # The installer is a real program (it records where it was started),
        # padded so that the download takes several seconds at the seed's rate.
        with open(os.path.join(BIN, "fake_installer.exe"), "rb") as f:
            installer = f.read()
        installer += os.urandom(16 * MiB)
        url, original, infohash = self.publish("QF_setup.exe", installer, seed_rate="2M")
        folder = "C:\\游戏 下载"
        with open(os.path.join(self.root, "dialog.log"), "wb") as log:
            program = self.wine.start([os.path.join(BIN, "qfdl.exe"), "--source-url", url, folder], log)
            try:
                self.drive_dialog(program, infohash)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait(30)
        target = self.wine.drive_c("游戏 下载", "QF_setup.exe")
        self.assertTrue(swarm.same_bytes(original, target))
        marker = self.wine.drive_c("游戏 下载", "installer-ran.txt")
        wait_until(lambda: os.path.exists(marker), 30, "start of the installer")
        with open(marker, encoding="utf-8") as f:
            self.assertEqual(f.read(), folder)

    def test_cancelled_folder_choice_ends_the_program(self):
        with open(os.path.join(self.root, "folder.log"), "wb") as log:
            program = self.wine.start([os.path.join(BIN, "qfdl.exe"), "--source-url", "http://127.0.0.1:1/x.exe.data"],
                                      log)
            try:
                press(wait_until(lambda: visible_window(TITLE), 60, "notice box"), "Return")
                press(wait_until(lambda: visible_window("Browse for Folder"), 30, "folder dialog"), "Escape")
                self.assertEqual(program.wait(30), 1)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait(30)

    def test_cancel_question_then_escape_ends_at_once_and_the_next_run_finishes(self):
        payload = swarm.make_payload(self.swarm.path("payload"), 16 * MiB)
        with open(payload, "rb") as f:
            url, original, _ = self.publish("resume.bin", f.read(), seed_rate="1M")
        folder = "C:\\续传"
        argv = [os.path.join(BIN, "qfdl.exe"), "--source-url", url, "--no-launch"]
        with open(os.path.join(self.root, "escape.log"), "wb") as log:
            first = self.wine.start(argv + [folder], log)
            second = None
            try:
                dialog = dialog_after(wait_until(lambda: visible_window(TITLE), 60, "notice box"))
                time.sleep(4)
                press(dialog, "Return")  # "取消" asks first; No keeps the download going
                press(wait_until(lambda: visible_window("取消确认"), 30, "cancel question"), "n")
                wait_until(lambda: visible_window("取消确认") is None, 10, "answered question")
                self.assertIsNone(first.poll(), "No ended the program")
                press(dialog, "Escape")  # no question, no wait for the engine's next report
                wait_until(lambda: first.poll() is not None, 30, "end after Escape")
                self.assertEqual(first.returncode, 1, "ended as if finished")
                second = self.wine.start(argv + ["--finish-when-done", folder], log)
                press(wait_until(lambda: visible_window(TITLE), 60, "notice box"), "Return")
                self.assertEqual(second.wait(120), 0)
            finally:
                end(first, second)
        self.assertTrue(swarm.same_bytes(original, self.wine.drive_c("续传", "resume.bin")))

    def test_console_program_downloads_into_a_folder_deeper_than_300_characters_and_resumes(self):
        payload = swarm.make_payload(self.swarm.path("payload"), 8 * MiB + 4321)
        with open(payload, "rb") as f:
            url, original, _ = self.publish("long.bin", f.read(), seed_rate="1M")
        parts = ["长路径 %d 《青锋录》快速下载工具的游戏下载目录 %s" % (i, "q" * 30) for i in range(6)]
        folder = "C:\\" + "\\".join(parts)
        self.assertGreater(len(folder), 300)
        target = self.wine.drive_c(*parts, "long.bin")
        argv = [os.path.join(BIN, "qfdl-cli.exe"), "--source-url", url, "--no-launch"]
        logs = [os.path.join(self.root, "long-path-%d.log" % run) for run in (1, 2)]
        with open(logs[0], "wb") as log1, open(logs[1], "wb") as log2:
            first = self.wine.start(argv + [folder], log1)
            second = None
            try:
                # Stopped the hard way once a quarter is on disk; the next run goes on from there.
                wait_until(lambda: matching_blocks(original, target) >= 0.25, 90, "a quarter of the data")
                first.kill()
                first.wait(30)
                self.assertLess(matching_blocks(original, target), 1.0, "finished before the restart")
                second = self.wine.start(argv + ["--finish-when-done", folder], log2)
                self.assertEqual(exit_code(second, 120, logs[1]), 0)
            finally:
                end(first, second)
        with open(logs[1], "rb") as f:
            output = f.read().decode("utf-8", "replace")
        self.assertTrue(swarm.same_bytes(original, target), output[-4000:])
        # Status lines read "[###...] 下: <rate>kB/s ... (<percent>%)". Past its
        # first line (0 %, before the folder is checked), the second run already
        # holds what the first one left (less the pieces the kill cut short). Its
        # rate may read 0 in every line: the rest can arrive before the next one
        # (seen: half of the file from the seed capped at 1 MiB/s within one).
        resumed = [float(percent) for percent in re.findall(r"kB/s.*?\(([0-9.]+)%\)", output) if float(percent) > 0]
        self.assertTrue(resumed, output[-4000:])
        self.assertGreater(min(resumed), 15.0, output[-4000:])

    def test_dialog_scales_with_the_display(self):
        """At 192 DPI (200 %) the dialog is twice its size at 96 DPI; the
        screenshots of both show whether the text is crisp and complete."""
        sizes = {}
        argv = [os.path.join(BIN, "qfdl.exe"), "--source-url", "http://127.0.0.1:1/QF_setup.exe.data",
                "C:\\缩放 测试"]
        try:
            for dpi in (96, 192):
                self.wine.set_dpi(dpi)
                with open(os.path.join(self.root, "dpi-%d.log" % dpi), "wb") as log:
                    program = self.wine.start(argv, log)
                    try:
                        dialog = dialog_after(wait_until(lambda: visible_window(TITLE), 60, "notice box"))
                        time.sleep(3)  # the failed fetch of the metainfo reaches the status line
                        sizes[dpi] = window_size(dialog)
                        screenshot("dialog-%ddpi.png" % dpi)
                        press(dialog, "Escape")
                        self.assertEqual(program.wait(30), 1)
                    finally:
                        end(program)
        finally:
            self.wine.set_dpi(96)
        for axis in (0, 1):
            self.assertAlmostEqual(sizes[192][axis] / sizes[96][axis], 2.0, delta=0.1, msg=sizes)

    def drive_dialog(self, program, infohash):
        notice = wait_until(lambda: visible_window(TITLE), 60, "notice box")
        screenshot("notice.png")
        dialog = dialog_after(notice)
        time.sleep(3)
        during = screenshot("dialog-downloading.png")
        # The engine writes its fast-resume data when every piece has passed
        # its check, just before it reports the finish.
        wait_until(lambda: (self.wine.resume_folder() or "") and
                   os.path.exists(os.path.join(self.wine.resume_folder(), infohash)), 120, "finished download")
        time.sleep(2)
        done = screenshot("dialog-finished.png")
        with open(during, "rb") as a, open(done, "rb") as b:
            self.assertTrue(a.read() != b.read(), "the dialog did not change while downloading")
        press(dialog, "Return")  # the default button, now "完成"
        wait_until(lambda: program.poll() is not None, 60, "end of the dialog")
        self.assertEqual(program.returncode, 0, "the dialog did not end on the finish path")


if __name__ == "__main__":
    unittest.main(verbosity=2)
