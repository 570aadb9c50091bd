#!/usr/bin/python3
"""Small servers and probes the home-router bed runs inside its namespaces.

  stun ADDRESS_A ADDRESS_B [--port 3478 --other-port 3479]
      A STUN server (RFC 5389 binding responses, with RFC 3489's CHANGE-REQUEST
      answered from the other address and/or port, as a router's check of the
      kind of NAT in front of it needs).
  echo ADDRESS PORT         a UDP echo server (the far end of a game's pings).
  sink ADDRESS PORT         a TCP server that reads and discards, printing
                            "received <monotonic s> <total bytes>" twice a second while it receives.
  ping ADDRESS PORT         a UDP ping every 100 ms, printing "rtt <sent monotonic s> <ms>" per answer.
  upload ADDRESS PORT SECONDS  a bulk TCP upload to a sink for SECONDS.

Each prints "ready" once it serves. The clocks are CLOCK_MONOTONIC, shared by
every namespace of the machine, so a driver can line the lines up with its own.
"""
import argparse
import select
import socket
import struct
import sys
import time

MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
CHANGE_REQUEST = 0x0003
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
XOR_MAPPED_ADDRESS = 0x0020
RESPONSE_ORIGIN = 0x802B
OTHER_ADDRESS = 0x802C
CHANGE_IP = 0x04
CHANGE_PORT = 0x02
MAX_DATAGRAM = 1500


def ready():
    print("ready", flush=True)


def stun_change_flags(datagram):
    """The CHANGE-REQUEST flags of a binding request, or None when the datagram
    is no binding request. Attributes are read within the stated length only."""
    if len(datagram) < 20:
        return None
    kind, length = struct.unpack_from("!HH", datagram)
    if kind != BINDING_REQUEST or 20 + length > len(datagram):
        return None
    flags = 0
    at = 20
    while at + 4 <= 20 + length:
        attribute, size = struct.unpack_from("!HH", datagram, at)
        if attribute == CHANGE_REQUEST and size == 4 and at + 8 <= 20 + length:
            flags = struct.unpack_from("!I", datagram, at + 4)[0]
        at += 4 + (size + 3) // 4 * 4
    return flags


def stun_address(attribute, address, xor=False):
    ip = struct.unpack("!I", socket.inet_aton(address[0]))[0]
    port = address[1]
    if xor:
        ip ^= MAGIC_COOKIE
        port ^= MAGIC_COOKIE >> 16
    return struct.pack("!HHBBHI", attribute, 8, 0, 1, port, ip)


def stun_response(request, client, origin, other):
    """A binding response to `request` from `client`, sent from `origin`;
    `other` is the address and port that answer change requests."""
    attributes = (stun_address(MAPPED_ADDRESS, client) + stun_address(XOR_MAPPED_ADDRESS, client, xor=True)
                  + stun_address(SOURCE_ADDRESS, origin) + stun_address(RESPONSE_ORIGIN, origin)
                  + stun_address(CHANGED_ADDRESS, other) + stun_address(OTHER_ADDRESS, other))
    return struct.pack("!HH", BINDING_RESPONSE, len(attributes)) + request[4:20] + attributes


def serve_stun(args):
    addresses = (args.address_a, args.address_b)
    ports = (args.port, args.other_port)
    sockets = {}
    for a in range(2):
        for p in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((addresses[a], ports[p]))
            sockets[(a, p)] = s
    by_socket = {s: key for key, s in sockets.items()}
    ready()
    while True:
        readable, _, _ = select.select(list(sockets.values()), [], [])
        for s in readable:
            try:
                datagram, client = s.recvfrom(MAX_DATAGRAM)
            except OSError:
                continue
            flags = stun_change_flags(datagram)
            if flags is None:
                continue
            a, p = by_socket[s]
            if flags & CHANGE_IP:
                a = 1 - a
            if flags & CHANGE_PORT:
                p = 1 - p
            origin = (addresses[a], ports[p])
            other = (addresses[1 - a], ports[1 - p])
            try:
                sockets[(a, p)].sendto(stun_response(datagram, client, origin, other), client)
            except OSError:
                pass


def serve_echo(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.address, args.port))
    ready()
    while True:
        datagram, client = s.recvfrom(MAX_DATAGRAM)
        try:
            s.sendto(datagram, client)
        except OSError:
            pass


def serve_sink(args):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.address, args.port))
    server.listen(8)
    ready()
    connections = [server]
    total = reported = 0
    next_report = time.monotonic() + 0.5
    while True:
        readable, _, _ = select.select(connections, [], [], 0.1)
        for s in readable:
            if s is server:
                connections.append(server.accept()[0])
                continue
            try:
                data = s.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                connections.remove(s)
                s.close()
            total += len(data)
        now = time.monotonic()
        if now >= next_report and total != reported:
            print("received %.3f %d" % (now, total), flush=True)
            reported = total
            next_report = now + 0.5


def ping(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((args.address, args.port))
    ready()
    sent = {}
    sequence = 0
    next_send = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_send:
            try:
                s.send(struct.pack("!Q", sequence))
                sent[sequence] = now
            except OSError:
                pass  # no route yet, or the queue is full: a lost ping
            sequence += 1
            next_send += 0.1
            # Answers later than 5 s count as lost.
            for old in [k for k, t in sent.items() if now - t > 5]:
                del sent[old]
        readable, _, _ = select.select([s], [], [], max(0.0, next_send - time.monotonic()))
        if readable:
            try:
                answer = s.recv(64)
            except OSError:
                continue
            if len(answer) == 8:
                started = sent.pop(struct.unpack("!Q", answer)[0], None)
                if started is not None:
                    print("rtt %.3f %.3f" % (started, (time.monotonic() - started) * 1000), flush=True)


def upload(args):
    s = socket.create_connection((args.address, args.port), timeout=10)
    ready()
    block = b"\0" * (1 << 16)
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        s.send(block)
    # The upload ends when the sink has read it all, not when the last block
    # entered the socket's buffer: megabytes may still wait there.
    s.shutdown(socket.SHUT_WR)
    s.settimeout(60)
    while s.recv(1 << 16):
        pass
    s.close()
    print("done %.3f" % time.monotonic(), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    stun = commands.add_parser("stun")
    stun.add_argument("address_a")
    stun.add_argument("address_b")
    stun.add_argument("--port", type=int, default=3478)
    stun.add_argument("--other-port", type=int, default=3479)
    stun.set_defaults(run=serve_stun)
    for name, run in (("echo", serve_echo), ("sink", serve_sink), ("ping", ping), ("upload", upload)):
        command = commands.add_parser(name)
        command.add_argument("address")
        command.add_argument("port", type=int)
        if name == "upload":
            command.add_argument("seconds", type=float)
        command.set_defaults(run=run)
    args = parser.parse_args()
    try:
        args.run(args)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
