#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 that makes a peer seem far away: every chunk it
relays arrives half the round trip later, in each direction, in order; and,
optionally, no faster than a link rate shared by all its connections.

Prints "listening <port>" once it accepts connections; runs until terminated.
The kernel here has no netem, so the delay is done in user space: each chunk
is written by a timer at its due time, never by sleeping per connection.
"""
import argparse
import asyncio
import collections
import sys

# What one direction of a connection buffers before it stops reading: the
# sender then meets back-pressure, as from a full socket buffer.
PAUSE_BYTES = 4 << 20


class Link:
    """A bottleneck shared by the connections in one direction."""

    def __init__(self, rate):
        self.rate = rate
        self.free_at = 0.0

    def departure(self, now, size):
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at


class Pipe:
    """One direction: bytes read from `source` are written to the peer
    transport `delay` seconds after they would leave the link."""

    def __init__(self, loop, delay, link, source):
        self.loop = loop
        self.delay = delay
        self.link = link
        self.source = source
        self.dest = None
        self.queue = collections.deque()  # (due time, bytes), due times ascending
        self.pending = 0
        self.timer = None
        self.eof = False
        self.paused = False

    def feed(self, data):
        now = self.loop.time()
        ready = self.link.departure(now, len(data)) if self.link else now
        self.queue.append((ready + self.delay, data))
        self.pending += len(data)
        if self.pending > PAUSE_BYTES and not self.paused:
            self.paused = True
            self.source.pause_reading()
        self._arm()

    def finish(self):
        self.eof = True
        self._arm()

    def connect(self, dest):
        self.dest = dest
        if self.queue or self.eof:
            self._arm()

    def _arm(self):
        if self.timer is None and self.dest is not None:
            due = self.queue[0][0] if self.queue else self.loop.time()
            self.timer = self.loop.call_at(due, self._flush)

    def _flush(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            self.pending -= len(data)
            if not self.dest.is_closing():
                self.dest.write(data)
        if self.paused and self.pending < PAUSE_BYTES // 2:
            self.paused = False
            if not self.source.is_closing():
                self.source.resume_reading()
        if self.queue:
            self._arm()
        elif self.eof and not self.dest.is_closing():
            self.dest.close()


class Side(asyncio.Protocol):
    """One socket of a relayed connection; what it reads goes into `pipe`."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.pipe = None  # set once the transport exists

    def connection_made(self, transport):
        self.transport = transport
        self.pipe = Pipe(self.proxy.loop, self.proxy.delay, self.proxy.link_for(self), transport)

    def data_received(self, data):
        self.pipe.feed(data)

    def eof_received(self):
        self.pipe.finish()
        return False

    def connection_lost(self, exc):
        if self.pipe is not None:
            self.pipe.finish()


class Proxy:
    def __init__(self, loop, target, rtt, rate):
        self.loop = loop
        self.target = target
        self.delay = rtt / 2
        self.upstream_link = Link(rate) if rate else None  # toward the target
        self.downstream_link = Link(rate) if rate else None  # back to the dialler
        self.clients = set()

    def link_for(self, side):
        return self.upstream_link if side in self.clients else self.downstream_link

    async def accept(self, client):
        """`client` is the accepted Side; dial the target and join the two."""
        try:
            _, server = await self.loop.create_connection(lambda: Side(self), *self.target)
        except OSError:
            client.transport.close()
            return
        client.pipe.connect(server.transport)
        server.pipe.connect(client.transport)


class Accepted(Side):
    def connection_made(self, transport):
        self.proxy.clients.add(self)
        super().connection_made(transport)
        # Reads wait until the far side is connected.
        transport.pause_reading()

        async def join():
            await self.proxy.accept(self)
            if not transport.is_closing():
                transport.resume_reading()
        self.proxy.loop.create_task(join())

    def connection_lost(self, exc):
        super().connection_lost(exc)
        self.proxy.clients.discard(self)


async def serve(args):
    loop = asyncio.get_running_loop()
    host, port = args.target.rsplit(":", 1)
    proxy = Proxy(loop, (host, int(port)), args.rtt_ms / 1000.0, args.rate_mib * (1 << 20))
    server = await loop.create_server(lambda: Accepted(proxy), "127.0.0.1", args.port)
    print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True, help="host:port to relay to")
    parser.add_argument("--port", type=int, default=0, help="port to listen on, 0 = any free one")
    parser.add_argument("--rtt-ms", type=float, default=0.0, help="round trip added, half each way")
    parser.add_argument("--rate-mib", type=float, default=0.0, help="link rate in MiB/s each way, 0 = none")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
