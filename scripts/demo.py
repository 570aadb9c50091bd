"""The end-to-end demo behind scripts/demo: publishes a demo installer on a
local swarm (opentracker, an HTTP server, our engine as the first seed, all
on 127.0.0.1), downloads it with qfdl-cli into a folder, and lets qfdl-cli
start it. Everything it starts is stopped when it ends, also on Ctrl-C.

Run with /usr/bin/python3 (the Python that has libtorrent, which the swarm
helpers import). State lives in --dir: the published files, the engine homes
(fast-resume data) and the download folder, so a later --resume run continues
where an interrupted one stopped.
"""
import argparse
import hashlib
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import swarm  # noqa: E402  (the test swarm's tracker, HTTP server and process helpers)

INSTALLER = "game-setup.sh"
HEADER_SIZE = 1024
# The publisher's seed uploads without the player's default cap; qfdl-cli runs
# with the product's defaults, as players run it.
SEED_OPTIONS = ["--max_upload_rate", "0"]
PERCENT = re.compile(rb"\((\d+(?:\.\d+)?)%\)")


def say(text):
    sys.stdout.write("\033[1mdemo:\033[0m %s\n" % text if sys.stdout.isatty() else "demo: %s\n" % text)
    sys.stdout.flush()


def installer_header(payload_size, payload_sha256, marker):
    """A shell script that checks the payload appended to it and says where it
    was started; padded to HEADER_SIZE bytes so the payload's offset is fixed."""
    script = (
        "#!/bin/sh\n"
        "# qfdl demo installer: this script with %d bytes of payload appended.\n"
        "echo \"demo installer: started in $(pwd)\"\n"
        "sum=$(tail -c +%d \"$0\" | sha256sum | cut -d' ' -f1)\n"
        "if [ \"$sum\" != %s ]; then echo 'demo installer: the payload is damaged'; exit 1; fi\n"
        "echo 'demo installer: payload of %d bytes verified, installing... done'\n"
        "echo \"$(pwd)\" > '%s'\n"
        "exit 0\n" % (payload_size, HEADER_SIZE + 1, payload_sha256, payload_size, marker))
    padding = HEADER_SIZE - len(script) - 1
    if padding < 0:
        raise swarm.SwarmError("the installer header outgrew %d bytes" % HEADER_SIZE)
    return (script + "#" * padding + "\n").encode()


def make_installer(path, size, marker):
    """Writes the demo installer unless one of the same size and marker is there."""
    stamp = path + ".made"
    wanted = "%d %s" % (size, marker)
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == wanted:
        return False
    payload = path + ".payload"
    swarm.make_payload(payload, size)
    digest = hashlib.sha256()
    with open(payload, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    with open(path, "wb") as out, open(payload, "rb") as f:
        out.write(installer_header(size, digest.hexdigest(), marker))
        shutil.copyfileobj(f, out, 1 << 20)
    os.remove(payload)
    os.chmod(path, 0o755)
    with open(stamp, "w") as f:
        f.write(wanted)
    return True


def make_torrent(bin_dir, announce, installer, torrent):
    """Runs qfdl-maketorrent; returns the infohash in hex."""
    out = subprocess.run([os.path.join(bin_dir, "qfdl-maketorrent"), "--output", torrent, announce, installer],
                         check=True, stdout=subprocess.PIPE).stdout.decode()
    return out.split()[0]


def run_in_terminal(argv, env, stop_at, timeout):
    """Runs `argv` on a pseudo-terminal, so that it draws its live status line,
    and copies what it writes to our output, also what the installer it starts
    writes there. With `stop_at`, ends it with SIGTERM once its status line
    passes that percentage. Returns its exit status and its running time."""
    master, slave = pty.openpty()
    started = time.monotonic()
    child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True)
    os.close(slave)
    deadline = started + timeout
    ended = None
    tail = b""
    try:
        # Until every writer (qfdl-cli and the installer) has closed the terminal.
        while True:
            if time.monotonic() > deadline:
                raise swarm.SwarmError("qfdl-cli or the installer still running after %.0f s" % timeout)
            if ended is None and child.poll() is not None:
                ended = time.monotonic()
            if not select.select([master], [], [], 0.2)[0]:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the terminal has no writer left
                break
            if not data:
                break
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
            tail = (tail + data)[-256:]
            found = PERCENT.findall(tail) if stop_at is not None else []
            if found and float(found[-1]) >= stop_at and child.poll() is None:
                sys.stdout.write("\n")
                say("interrupting the download at %s%% (SIGTERM, as when the window is closed)" % found[-1].decode())
                child.send_signal(signal.SIGTERM)
                stop_at = None
        status = child.wait(timeout=10)
        return status, (ended or time.monotonic()) - started
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGTERM)
            child.wait(timeout=10)
        os.close(master)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "bin"), help="where the built programs are")
    parser.add_argument("--dir", default=os.path.join(REPO, "build", "demo"), help="the demo's state folder")
    parser.add_argument("--size", type=int, default=512, help="the installer's payload in MiB (default 512)")
    parser.add_argument("--resume", action="store_true", help="keep the download folder of the last run")
    parser.add_argument("--stop-at", type=float, metavar="PERCENT",
                        help="interrupt the download at the first status line showing this percentage or more "
                             "(then run again with --resume)")
    args = parser.parse_args()
    if args.size < 1:
        parser.error("--size must be at least 1 MiB")
    # The swarm runs its processes in its own scratch folder.
    args.bin, args.dir = os.path.abspath(args.bin), os.path.abspath(args.dir)

    # SIGTERM ends the demo like Ctrl-C does: through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    publish = os.path.join(args.dir, "publish")
    download = os.path.join(args.dir, "download")
    leech_home = os.path.join(args.dir, "home-player")
    seed_home = os.path.join(args.dir, "home-publisher")
    marker = os.path.join(args.dir, "installer-ran.txt")
    if not args.resume:
        shutil.rmtree(download, ignore_errors=True)
        shutil.rmtree(leech_home, ignore_errors=True)
    elif not os.path.isdir(download):
        say("nothing to resume in %s yet: downloading from the start" % download)
    for folder in (publish, download, leech_home, seed_home):
        os.makedirs(folder, exist_ok=True)
    if os.path.exists(marker):
        os.remove(marker)

    installer = os.path.join(publish, INSTALLER)
    if make_installer(installer, args.size << 20, marker):
        say("made the demo installer %s (%d MiB)" % (installer, args.size))

    with swarm.Swarm() as local:
        tracker_port = swarm.free_port()
        announce = "http://127.0.0.1:%d/announce" % tracker_port
        torrent = os.path.join(publish, INSTALLER + ".torrent")
        infohash = make_torrent(args.bin, announce, installer, torrent)
        local.tracker([infohash], tracker_port)
        base_url = local.http_server(publish)
        say("tracker %s, metainfo %s/%s.torrent, infohash %s" % (announce, base_url, INSTALLER, infohash))

        # The publisher's first seed: our engine, pointed at the complete file.
        seed = local.start("seed", [os.path.join(args.bin, "qfdl_fetch"), "%s/%s.torrent" % (base_url, INSTALLER),
                                    installer, "--stop-when-finished", "1000000", "--max-seconds", "86400",
                                    "--"] + SEED_OPTIONS, env=dict(os.environ, HOME=seed_home))
        published = swarm.Published(INSTALLER, installer, publish, torrent, infohash, announce)
        try:
            local.wait_for_seeds(published, 1, timeout=120)
        except swarm.SwarmError:
            sys.stderr.write(seed.output()[-4000:])
            raise
        say("the seed is up; downloading with qfdl-cli into %s" % download)

        target = os.path.join(download, INSTALLER)
        if args.resume and os.path.exists(target):
            say("resuming: the folder already holds %s" % INSTALLER)
        # The source URL names the installer plus one more extension, which the
        # client drops to find the installer's name and its metainfo beside it.
        argv = [os.path.join(args.bin, "qfdl-cli"), "--source-url", "%s/%s.data" % (base_url, INSTALLER),
                "--finish-when-done", download]
        status, seconds = run_in_terminal(argv, dict(os.environ, HOME=leech_home), args.stop_at, timeout=600)
        sys.stdout.write("\n")
        if args.stop_at is not None and status != 0:
            say("stopped after %.1f s; run `scripts/demo --resume` to continue" % seconds)
            return 0
        if status != 0:
            say("qfdl-cli ended with status %d" % status)
            return 1
        say("qfdl-cli fetched, verified and launched %d MiB in %.1f s" % (args.size, seconds))
        if not swarm.same_bytes(installer, target):
            say("the downloaded installer differs from the published one")
            return 1
        say("the download is byte for byte the published installer")
    if not os.path.exists(marker):
        say("the installer did not run to its end")
        return 1
    say("the installer ran in %s" % open(marker).read().strip())
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.stdout.write("\n")
        say("interrupted; everything the demo started is stopped")
        sys.exit(130)
    except (swarm.SwarmError, subprocess.CalledProcessError, OSError) as failure:
        say("failed: %s" % failure)
        sys.exit(1)
