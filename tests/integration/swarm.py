"""Real peers, a real tracker and an HTTP server on 127.0.0.1 for the
integration tests.

A `Swarm` owns a scratch folder and every process it starts; leaving its
`with` block stops them all. Every wait is bounded. Each process writes its
output to <name>.log in the scratch folder, which failing tests print.
Run with /usr/bin/python3 (the Python that has libtorrent).
"""
import errno
import hashlib
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# Our programs: the build's, or QFDL_BIN's (set by the test command).
BIN = os.environ.get("QFDL_BIN", os.path.join(HERE, "..", "..", "build", "bin"))
FETCH = os.path.join(BIN, "qfdl_fetch")  # the engine's entry with a recording host
CLI = os.path.join(BIN, "qfdl-cli")
# The time stamp of our programs' error lines.
STAMP = r"\[\d\d:\d\d:\d\d\] "


class SwarmError(Exception):
    pass


_port_picker = random.SystemRandom()  # apart from tests that seed the module's generator


def free_port():
    """A TCP port free a moment ago on every address, drawn at random below the
    kernel's ephemeral ports (32768 and up): connections that tests running at
    the same time open take their local ports from that range, and one of them
    holding the port would keep a peer from listening on it."""
    while True:
        port = _port_picker.randint(10000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


def wait_for_port(port, timeout, address="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SwarmError("nothing listens on %s:%d after %.0f s" % (address, port, timeout))


# Listed last on every test tracker's whitelist, and announced by no client.
READINESS_PROBE_INFOHASH = "ab" * 20


def wait_for_tracker(announce, timeout):
    """Waits until opentracker at `announce` tracks what its whitelist names.
    It listens before a thread of its own has read the whitelist, and until
    then rejects every torrent, which makes a client without peers abort; so
    the probe torrent, last on the list, must be accepted first."""
    query = urllib.parse.urlencode({"info_hash": bytes.fromhex(READINESS_PROBE_INFOHASH),
                                    "peer_id": b"-readiness-probe-000", "port": 1, "numwant": 0})
    deadline = time.monotonic() + timeout
    last = "nothing"
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(announce + "?" + query, timeout=1) as answer:
                body = answer.read()
            if b"failure reason" not in body:
                return
            last = repr(body)
        except OSError as e:
            last = str(e)
        time.sleep(0.05)
    raise SwarmError("the tracker at %s does not track its torrents after %.0f s: %s" % (announce, timeout, last))


def make_payload(path, size, seed=1):
    """Writes `size` deterministic pseudo-random bytes to `path`."""
    block = hashlib.sha256(b"qfdl payload %d" % seed).digest() * 2048  # 64 KiB
    with open(path, "wb") as f:
        left = size
        counter = 0
        while left > 0:
            chunk = hashlib.sha256(block[:32] + counter.to_bytes(8, "big")).digest() + block[32:]
            f.write(chunk[:left])
            left -= min(left, len(chunk))
            counter += 1
    return path


def make_torrent(payload, announce, out, piece_size=256 * 1024):
    """Writes a v1-only .torrent for the file or folder `payload`; returns the
    infohash as 40 lowercase hex digits."""
    fs = lt.file_storage()
    lt.add_files(fs, payload)
    ct = lt.create_torrent(fs, piece_size, flags=lt.create_torrent.v1_only)
    ct.add_tracker(announce)
    lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(payload)))
    with open(out, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return str(lt.torrent_info(out).info_hashes().v1)


def nginx_requests(access_log):
    """(connection, status) of each request answered by an nginx started with
    Swarm.nginx, in order, from the connection log beside its `access_log`."""
    with open(os.path.join(os.path.dirname(access_log), "connections.log")) as f:
        return [tuple(line.split()) for line in f]


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


class Published:
    """A payload, its torrent and the tracker that tracks it."""

    def __init__(self, name, payload, seed_dir, torrent, infohash, announce):
        self.name = name
        self.payload = payload
        self.seed_dir = seed_dir
        self.torrent = torrent
        self.infohash = infohash
        self.announce = announce


class Process:
    """One child process with its output in a log file."""

    def __init__(self, name, argv, workdir, env=None):
        self.name = name
        self.log = os.path.join(workdir, name + ".log")
        self._logfile = open(self.log, "wb")
        self.popen = subprocess.Popen(argv, stdout=self._logfile, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, cwd=workdir, env=env,
                                      start_new_session=True)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_line(self, prefix, timeout):
        """Waits until a line starting with `prefix` appears; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.output().splitlines():
                if line.startswith(prefix):
                    return line
            if self.popen.poll() is not None:
                raise SwarmError("%s exited (%s) before printing %r:\n%s"
                                 % (self.name, self.popen.returncode, prefix, self.output()))
            time.sleep(0.05)
        raise SwarmError("%s printed no %r within %.0f s:\n%s" % (self.name, prefix, timeout, self.output()))

    def wait(self, timeout):
        """Waits for the exit; returns the exit status, or raises after `timeout`."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise SwarmError("%s still running after %.0f s:\n%s" % (self.name, timeout, self.output()))

    def stop(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGTERM)
                self.popen.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.popen.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                # A killed process ends; only a kernel busy freeing network
                # namespaces makes its exit slow.
                self.popen.wait(timeout=60)
        self._logfile.close()


class Swarm:
    """Starts test peers and services; stops them all on exit."""

    def __init__(self, keep=False):
        self.dir = tempfile.mkdtemp(prefix="qfdl-swarm-")
        os.chmod(self.dir, 0o755)  # the tracker drops to user nobody and chroots here
        self.keep = keep
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            p.stop()
        if exc[0] is not None:
            for p in self.processes:
                sys.stderr.write("----- %s -----\n%s\n" % (p.name, p.output()[-4000:]))
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def folder(self, name):
        path = self.path(name)
        os.makedirs(path, exist_ok=True)
        return path

    def start(self, name, argv, env=None):
        p = Process(name, argv, self.dir, env)
        self.processes.append(p)
        return p

    def tracker(self, infohashes, port=None):
        """Starts opentracker tracking only `infohashes` (on `port`, or a free
        one); returns its announce URL."""
        root = self.folder("tracker")
        os.chmod(root, 0o755)
        with open(os.path.join(root, "whitelist.txt"), "w") as f:
            f.write("".join(h + "\n" for h in infohashes) + READINESS_PROBE_INFOHASH + "\n")
        os.chmod(os.path.join(root, "whitelist.txt"), 0o644)
        port = port or free_port()
        conf = os.path.join(root, "opentracker.conf")
        with open(conf, "w") as f:
            f.write("listen.tcp_udp 127.0.0.1:%d\naccess.whitelist ./whitelist.txt\n"
                    "tracker.rootdir %s\ntracker.user nobody\n" % (port, root))
        self.start("opentracker", ["opentracker", "-f", conf])
        announce = "http://127.0.0.1:%d/announce" % port
        wait_for_tracker(announce, 10)
        return announce

    def restart_tracker(self, published):
        """Replaces the tracker of `published` by a fresh one on the same
        port, which knows no peers yet."""
        for p in self.processes:
            if p.name == "opentracker":
                p.stop()
        self.processes = [p for p in self.processes if p.name != "opentracker"]
        port = int(published.announce.split(":")[2].split("/")[0])
        self.tracker([published.infohash], port)

    def publish(self, name, size, piece_size=256 * 1024):
        """Makes a payload of `size` bytes named `name` in the folder "seed",
        its torrent (in the scratch folder, as name + ".torrent") and a tracker
        that tracks it. Returns a Published record."""
        port = free_port()
        announce = "http://127.0.0.1:%d/announce" % port
        seed_dir = self.folder("seed")
        payload = make_payload(os.path.join(seed_dir, name), size)
        torrent = self.path(name + ".torrent")
        infohash = make_torrent(payload, announce, torrent, piece_size)
        self.tracker([infohash], port)
        return Published(name, payload, seed_dir, torrent, infohash, announce)

    def wait_for_seeds(self, published, count, timeout=20, kind=b"complete"):
        """Waits until the tracker lists `count` complete peers of the torrent
        (or, with kind=b"incomplete", `count` leeches)."""
        scrape = published.announce.replace("/announce", "/scrape")
        infohash = bytes.fromhex(published.infohash)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with urllib.request.urlopen(scrape, timeout=5) as reply:
                files = lt.bdecode(reply.read()).get(b"files", {})
            if files.get(infohash, {}).get(kind, 0) >= count:
                return
            time.sleep(0.1)
        raise SwarmError("the tracker lists fewer than %d %s peers after %.0f s" % (count, kind.decode(), timeout))

    def transmission(self, name, torrent, directory):
        """Starts transmission-cli: a leech, or a seed when `directory` holds
        the complete data. It never dials 127.0.0.0/8 itself, so the other
        side must dial it. Returns (process, port)."""
        port = free_port()
        config_dir = self.folder(name + "-config")
        with open(os.path.join(config_dir, "settings.json"), "w") as f:
            f.write('{"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, '
                    '"utp-enabled": false, "port-forwarding-enabled": false, "peer-port": %d, '
                    '"bind-address-ipv4": "127.0.0.1", "speed-limit-up-enabled": false, '
                    '"speed-limit-down-enabled": false}' % port)
        p = self.start(name, ["transmission-cli", "-g", config_dir, "-w", directory, "-p", str(port), "-M", "-D",
                              "-U", torrent])
        wait_for_port(port, 20)
        return p, port

    def http_server(self, directory):
        """Serves `directory` over HTTP; returns the base URL (no trailing slash)."""
        port = free_port()
        self.start("http-%d" % port, [PYTHON, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                      "--directory", directory])
        wait_for_port(port, 10)
        return "http://127.0.0.1:%d" % port

    def nginx(self, root, limit_rate=None, tls=None):
        """Starts nginx serving the folder `root` (Range requests answered with
        206), with its own config and an access log of "STATUS BYTES URI" lines
        (beside it, connections.log: "CONNECTION STATUS" per request, the
        connection numbered by nginx); returns (base URL without trailing
        slash, access log path).
        `limit_rate`: nginx's per-connection rate limit, such as "2m".
        `tls`: (certificate file, key file) to serve https instead of http."""
        port = free_port()
        work = self.folder("nginx-%d" % port)
        log = os.path.join(work, "access.log")
        conf = os.path.join(work, "nginx.conf")
        temp = "".join("%s_temp_path %s;\n" % (kind, os.path.join(work, kind))
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write("daemon off;\nworker_processes 1;\npid %s;\nerror_log %s;\n"
                    "events { worker_connections 256; }\n"
                    "http {\n%sdefault_type application/octet-stream;\n"
                    "log_format bytes '$status $body_bytes_sent $uri';\naccess_log %s bytes;\n"
                    "log_format connections '$connection $status';\naccess_log %s connections;\n"
                    "server { listen 127.0.0.1:%d%s; root %s; %s}\n}\n"
                    % (os.path.join(work, "nginx.pid"), os.path.join(work, "error.log"), temp, log,
                       os.path.join(work, "connections.log"), port,
                       " ssl; ssl_certificate %s; ssl_certificate_key %s" % tls if tls else "",
                       root, "limit_rate %s; " % limit_rate if limit_rate else ""))
        self.start("nginx-%d" % port, ["nginx", "-c", conf, "-p", work])
        wait_for_port(port, 10)
        return "%s://127.0.0.1:%d" % ("https" if tls else "http", port), log

    def lt_peer(self, name, torrent, directory, seed=False, connect=(), exit_when_complete=False,
                max_seconds=120, upload_limit=0, address="127.0.0.1", options=()):
        """Starts a libtorrent peer; returns (process, listening port)."""
        p = self.start_lt_peer(name, torrent, directory, seed, connect, exit_when_complete, max_seconds,
                               upload_limit, address, options)
        return p, listening_port(p)

    def start_lt_peer(self, name, torrent, directory, seed=False, connect=(), exit_when_complete=False,
                      max_seconds=120, upload_limit=0, address="127.0.0.1", options=()):
        """Starts a libtorrent peer on `address` without waiting for it to
        listen (see listening_port); `options` are further lt_peer.py flags."""
        argv = [PYTHON, os.path.join(HERE, "lt_peer.py"), "--torrent", torrent, "--dir", directory,
                "--address", address, "--port", str(free_port()), "--max-seconds", str(max_seconds),
                "--upload-limit", str(upload_limit)] + list(options)
        if seed:
            argv.append("--seed")
        if exit_when_complete:
            argv.append("--exit-when-complete")
        for peer in connect:
            argv += ["--connect", peer]
        return self.start(name, argv)

    def latency_proxy(self, name, target_port, rtt_ms, rate_mib=0):
        """Starts a TCP proxy to 127.0.0.1:`target_port` that adds `rtt_ms`
        to the round trip (and, with `rate_mib`, caps each direction at that
        many MiB/s); returns (process, its port)."""
        p = self.start(name, [PYTHON, os.path.join(HERE, "latency_proxy.py"), "--target",
                              "127.0.0.1:%d" % target_port, "--rtt-ms", str(rtt_ms), "--rate-mib", str(rate_mib)])
        return p, listening_port(p)

    def announce(self, published, port, complete=True):
        """Tells the tracker that a peer listens on 127.0.0.1:`port`, as that
        peer would: how a seed behind a proxy gets listed at the proxy's port."""
        query = urllib.parse.urlencode({
            "info_hash": bytes.fromhex(published.infohash), "peer_id": os.urandom(20),
            "port": port, "uploaded": 0, "downloaded": 0, "left": 0 if complete else 1,
            "event": "started", "compact": 1})
        with urllib.request.urlopen(published.announce + "?" + query, timeout=5) as reply:
            answer = lt.bdecode(reply.read())
        if answer is None or b"failure reason" in answer:
            raise SwarmError("the tracker refused the announce: %r" % (answer,))

    def aria2(self, name, torrent, directory, seed=False, extra=(), address="127.0.0.1"):
        """Starts aria2c as a leech (exits 0 when complete) or, with `seed`,
        as a seed of the complete data in `directory`, bound to `address`;
        returns (process, port). Peers the engine must reach at the same time
        need addresses of their own: it keeps one connection per address."""
        port = free_port()
        bind = [] if address == "127.0.0.1" else ["--interface=" + address]
        p = self.start(name, aria2_argv(torrent, directory, port, seed, bind + list(extra)))
        wait_for_port(port, 20, address)
        return p, port


def listening_port(lt_peer_process, timeout=20):
    """The port a libtorrent peer listens on, once it does."""
    return int(lt_peer_process.wait_for_line("listening ", timeout).split()[1])


def aria2_argv(torrent, directory, port, seed=False, extra=()):
    """aria2c's command line as a leech or a seed of `torrent` on `port`;
    `extra` options come last and override the ones here."""
    argv = ["aria2c", "-d", directory, "--enable-dht=false", "--enable-dht6=false",
            "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--listen-port=%d" % port,
            "--summary-interval=0", "--file-allocation=none", "--console-log-level=warn",
            "--bt-tracker-connect-timeout=5", "--bt-stop-timeout=0", "--disable-ipv6=true",
            "--check-certificate=false", "--no-conf=true", "--auto-save-interval=0"]
    if seed:
        argv += ["--check-integrity=true", "--seed-ratio=0.0", "--seed-time=600"]
    else:
        argv += ["--seed-time=0"]
    return argv + list(extra) + [torrent]


# Our programs' output


def lines(process, prefix):
    return [l for l in process.output().splitlines() if l.startswith(prefix)]


def field(line, name):
    return line.split(name + "=")[1].split()[0]


def wait_until(condition, timeout, what, process):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError("%s: not within %.0f s:\n%s" % (what, timeout, process.output()[-3000:]))


def fractions_done(process):
    """fractionDone of every status report while downloading."""
    return [float(field(l, "fractionDone")) for l in lines(process, "display done=0 activity=downloading")]


# qfdl-cli in a pseudo-terminal, as a user runs it


MARKER = b"qfdl test installer ran"
# A shell script that reports where it runs; the bytes after "exit" are the
# payload that makes the download worth a progress bar.
INSTALLER_HEAD = b'#!/bin/sh\necho "installer folder: $(pwd)"\necho "' + MARKER + b'"\nexit 0\n'
# The cancel question as the terminal shows it (its line ends become CR LF).
CANCEL_QUESTION = ("[取消确认]\n    取消后如果需要继续下载，请重新运行本工具，选择同一下载目录，\n下载会自动续传。\n\n"
                   "是否真的希望取消？\n(y/N) ").replace("\n", "\r\n").encode()
FINISH_PROMPT = "[完成] Enter starts the installer; Ctrl-C ends without it.\r\n".encode()
# The live status line is redrawn in place: clear the line, then the bar and the status.
LIVE_PERCENT = re.compile(rb"\r\033\[K\[[#.]{20}\] [^\r\n]*\((\d+(?:\.\d+)?)%\)")


def shows_percent(wanted):
    """A wait_for predicate: a live status line whose percentage is wanted."""
    return lambda out: any(wanted(float(p)) for p in LIVE_PERCENT.findall(out))


class Terminal:
    """qfdl-cli with a pseudo-terminal as its console: everything it (and the
    installer it starts) writes is collected, and keys are typed into it."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = b""
        self.closed = False
        self.status = None

    def _read(self, timeout):
        if self.closed:
            time.sleep(min(timeout, 0.05))
            return
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.fd, 65536)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if data:
            self.output += data
        else:  # every holder of the terminal has closed it
            self.closed = True

    def wait_for(self, predicate, timeout, what):
        """Reads until predicate(output) is true; returns its value."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate(self.output)
            if value:
                return value
            if self.closed:
                break
            self._read(0.1)
        raise AssertionError("no %s within %.0f s; the terminal shows:\n%s" % (what, timeout, self.text()))

    def type(self, keys):
        os.write(self.fd, keys)

    def wait_exit(self, timeout):
        """Reads to the end of the output and returns the exit status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.status is None:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
                if pid:
                    self.status = os.waitstatus_to_exitcode(status)
            if self.status is not None and self.closed:
                return self.status
            self._read(0.1)
        raise AssertionError("qfdl-cli still running after %.0f s:\n%s" % (timeout, self.text()))

    def percentages(self):
        return [float(m.group(1)) for m in LIVE_PERCENT.finditer(self.output)]

    def text(self):
        return self.output.decode("utf-8", "replace")[-4000:]

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass
        os.close(self.fd)


def make_installer(path, payload_size):
    make_payload(path + ".payload", payload_size)
    with open(path, "wb") as out, open(path + ".payload", "rb") as payload:
        out.write(INSTALLER_HEAD)
        out.write(payload.read())
    os.remove(path + ".payload")
