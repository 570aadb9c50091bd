#!/usr/bin/python3
"""A hostile peer for the integration tests: claims one piece of a torrent,
a different one on each connection, and answers every block request with
wrong bytes of the right length.

It dials the peer at --connect from --bind (an address of 127.0.0.0/8 other
than the honest peers', so that banning it bans nobody else) again and again,
up to --attempts times. For each attempt it prints one line:
  "served <n>"  the peer shook hands, received <n> garbled blocks, then hung up;
  "refused"     the peer hung up before answering the handshake;
  "idle after <n>" the peer sent nothing for --idle-seconds after <n> blocks.
It exits after the first refusal, or after --attempts attempts.
"""
import argparse
import hashlib
import os
import socket
import struct
import sys
import time

import libtorrent as lt

PROTOCOL = b"\x13BitTorrent protocol"


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def message(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def attempt(args, infohash, numpieces, claimed):
    """One connection claiming only piece `claimed`; returns the line
    describing it. A different piece each time, so that the bad data lands
    on distinct pieces rather than on the one the peer retries first."""
    sock = socket.socket()
    sock.settimeout(args.idle_seconds)
    try:
        sock.bind((args.bind, 0))
        host, port = args.connect.rsplit(":", 1)
        sock.connect((host, int(port)))
        sock.sendall(PROTOCOL + bytes(8) + infohash + b"-XX0000-" + os.urandom(12))
        try:
            reply = recv_exactly(sock, 68)
        except (EOFError, ConnectionError):
            return "refused"
        if reply[28:48] != infohash:
            return "wrong infohash"
        bits = bytearray((numpieces + 7) // 8)
        bits[claimed // 8] |= 0x80 >> (claimed % 8)
        sock.sendall(message(5, bytes(bits)) + message(1))
        served = 0
        try:
            while True:
                (length,) = struct.unpack(">I", recv_exactly(sock, 4))
                if length == 0:
                    continue
                body = recv_exactly(sock, length)
                if body[0] == 6 and length == 13:
                    index, begin, size = struct.unpack(">III", body[1:])
                    garbage = hashlib.sha256(b"garbage %d %d" % (index, begin)).digest()
                    block = (garbage * (size // len(garbage) + 1))[:size]
                    sock.sendall(message(7, struct.pack(">II", index, begin) + block))
                    served += 1
        except (EOFError, ConnectionError):
            return "served %d" % served
        except socket.timeout:
            return "idle after %d" % served
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--connect", required=True, help="ip:port of the peer to feed")
    parser.add_argument("--bind", default="127.0.0.2")
    parser.add_argument("--attempts", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=20.0)
    args = parser.parse_args()

    info = lt.torrent_info(args.torrent)
    infohash = bytes.fromhex(str(info.info_hashes().v1))
    for claimed in range(min(args.attempts, info.num_pieces())):
        outcome = attempt(args, infohash, info.num_pieces(), claimed)
        print(outcome, flush=True)
        if outcome == "refused":
            return 0
        time.sleep(0.2)
    return 1


if __name__ == "__main__":
    sys.exit(main())
