#!/usr/bin/python3
"""A libtorrent peer for the integration tests: seeds or leeches one v1
torrent on 127.0.0.1 (or --address) over plain TCP, with DHT, LSD and port
mapping off. With --client-defaults it keeps libtorrent's own defaults for
port mapping (UPnP, NAT-PMP), uTP and local discovery, as a player's client
has them (only inside the home-router bed's namespaces), listens on every
address and prints "mapped <UPnP or NAT-PMP> <tcp or udp> <external port>" per
port mapping.

Prints "listening <port>" once it accepts connections, then "complete" when
it holds every piece. A leech started with --exit-when-complete exits 0 at
that point; otherwise the peer runs until it is terminated, and then prints
"totals uploaded <bytes> downloaded <bytes>" (payload only), and with
--count-repeats also "repeats <bytes>": the payload it sent again after
having sent the same block before (to any peer).
Run with /usr/bin/python3 (the Python that has libtorrent).
"""
import argparse
import signal
import sys
import time

import libtorrent as lt


def make_session(address, port, upload_limit, one_connection_per_address, limits_on_loopback, request_queue,
                 count_repeats, client_defaults):
    alerts = lt.alert.category_t.error_notification | lt.alert.category_t.status_notification
    if count_repeats:
        alerts |= lt.alert.category_t.upload_notification
    settings = {
        "listen_interfaces": "%s:%d" % (address, port),
        "outgoing_interfaces": address,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_tcp": True,
        "enable_outgoing_tcp": True,
        "allow_multiple_connections_per_ip": not one_connection_per_address,
        "upload_rate_limit": upload_limit,
        # Loopback counts as a local network, where limits are off by default.
        "ignore_limits_on_local_network": not limits_on_loopback,
        "download_rate_limit": 0,
        "alert_mask": alerts,
        # One alert per block sent: room for a few seconds of them between polls.
        "alert_queue_size": 100000 if count_repeats else 2000,
        "user_agent": "qfdl-test-peer",
    }
    if request_queue:
        settings["max_allowed_in_request_queue"] = request_queue
    if client_defaults:
        for name in ("outgoing_interfaces", "enable_lsd", "enable_upnp", "enable_natpmp", "enable_incoming_utp",
                     "enable_outgoing_utp"):
            del settings[name]
        settings["listen_interfaces"] = "0.0.0.0:%d" % port
        settings["alert_mask"] |= lt.alert.category_t.port_mapping_notification
    return lt.session(settings)


class BlockUploads:
    """The bytes of blocks sent again after a first time."""

    BLOCK = 16 * 1024

    def __init__(self, info):
        self.info = info
        self.seen = set()
        self.repeated_bytes = 0

    def sent(self, piece, block):
        if (piece, block) not in self.seen:
            self.seen.add((piece, block))
            return
        self.repeated_bytes += min(self.BLOCK, self.info.piece_size(piece) - block * self.BLOCK)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--dir", required=True, help="folder that holds (or receives) the data")
    parser.add_argument("--address", default="127.0.0.1", help="the address to listen on and connect from")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--one-connection-per-address", action="store_true",
                        help="at most one connection per peer address, as outside tests")
    parser.add_argument("--limits-on-loopback", action="store_true",
                        help="apply --upload-limit to peers on loopback too")
    parser.add_argument("--seed", action="store_true", help="the data is complete; skip the initial hash check")
    parser.add_argument("--connect", action="append", default=[], help="ip:port to dial directly")
    parser.add_argument("--exit-when-complete", action="store_true")
    parser.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0 = none")
    parser.add_argument("--max-seconds", type=float, default=120.0, help="give up (exit 3) after this long")
    parser.add_argument("--request-queue", type=int, default=0,
                        help="requests kept queued from one peer, beyond which they are dropped; 0 = libtorrent's default")
    parser.add_argument("--no-announce", action="store_true", help="never contact the torrent's tracker")
    parser.add_argument("--count-repeats", action="store_true",
                        help="count the blocks sent more than once; printed with the totals")
    parser.add_argument("--client-defaults", action="store_true",
                        help="libtorrent's defaults for port mapping, uTP and local discovery (home-router bed only)")
    args = parser.parse_args()

    session = make_session(args.address, args.port, args.upload_limit, args.one_connection_per_address,
                           args.limits_on_loopback, args.request_queue, args.count_repeats, args.client_defaults)
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(args.torrent)
    params.save_path = args.dir
    flags = params.flags & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
    if args.seed:
        flags |= lt.torrent_flags.seed_mode
    if args.no_announce:
        flags |= lt.torrent_flags.paused
    params.flags = flags
    handle = session.add_torrent(params)
    if args.no_announce:
        handle.replace_trackers([])
        handle.resume()

    uploads = BlockUploads(params.ti)

    def handle_alerts():
        for alert in session.pop_alerts():
            if isinstance(alert, lt.block_uploaded_alert):
                uploads.sent(alert.piece_index, alert.block_index)
            elif isinstance(alert, lt.portmap_alert):
                protocol = "NAT-PMP" if alert.map_transport == lt.portmap_transport.natpmp else "UPnP"
                print("mapped %s %s %d" % (protocol, alert.map_protocol.name, alert.external_port), flush=True)
            elif alert.category() & lt.alert.category_t.error_notification:
                print("alert: %s" % alert.message(), file=sys.stderr, flush=True)

    def report_totals(*_):
        status = handle.status()
        print("totals uploaded %d downloaded %d" % (status.total_payload_upload, status.total_payload_download),
              flush=True)
        if args.count_repeats:
            handle_alerts()
            print("repeats %d" % uploads.repeated_bytes, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report_totals)

    deadline = time.monotonic() + args.max_seconds
    while not session.is_listening():
        if time.monotonic() > deadline:
            print("never listened", file=sys.stderr, flush=True)
            return 3
        time.sleep(0.05)
    print("listening %d" % session.listen_port(), flush=True)

    for peer in args.connect:
        host, port = peer.rsplit(":", 1)
        handle.connect_peer((host, int(port)))

    reported_complete = False
    while time.monotonic() < deadline:
        handle_alerts()
        status = handle.status()
        if status.is_seeding and not reported_complete:
            reported_complete = True
            print("complete", flush=True)
            if args.exit_when_complete:
                return 0
        time.sleep(0.1)
    print("timed out at progress %.3f" % handle.status().progress, file=sys.stderr, flush=True)
    return 3


if __name__ == "__main__":
    sys.exit(main())
