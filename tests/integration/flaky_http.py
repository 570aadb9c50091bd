"""A web seed that misbehaves on purpose, for the engine's failure tests:
flaky_http.py --root DIR --port PORT [--fail-first N --status CODE] [--reset-first N] [--close-kept-alive]

Serves the files under DIR with Range support (206 and exactly the bytes
asked for), except that the first N file requests are answered with CODE
(--fail-first) or cut off with a TCP reset halfway through the body
(--reset-first). With --close-kept-alive it closes every connection once an
answer is complete, although the answer said it stays open, as a server
whose keep-alive time ran out does. Prints "listening PORT" when ready and
one line per answer.
"""
import argparse
import os
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.requests = 0

    def next_number(self):
        with self.lock:
            self.requests += 1
            return self.requests


def handler_for(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def say(self, text):
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

        def do_GET(self):
            args = state.args
            path = os.path.join(args.root, unquote(self.path.lstrip("/")))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            number = state.next_number()
            if number <= args.fail_first:
                self.say("answered %d" % args.status)
                self.send_response(args.status)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            size = os.path.getsize(path)
            first, last = 0, size - 1
            ranged = self.headers.get("Range", "")
            if ranged.startswith("bytes="):
                a, b = ranged[len("bytes="):].split("-")
                first, last = int(a), min(int(b), size - 1)
            length = last - first + 1
            self.send_response(206 if ranged else 200)
            self.send_header("Content-Length", str(length))
            if ranged:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.end_headers()
            with open(path, "rb") as f:
                f.seek(first)
                data = f.read(length)
            if number <= args.fail_first + args.reset_first:
                self.wfile.write(data[:length // 2])
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True
                self.say("reset after %d bytes" % (length // 2))
                return
            self.wfile.write(data)
            self.say("served %d" % length)
            if args.close_kept_alive:
                self.close_connection = True

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--status", type=int, default=503)
    parser.add_argument("--reset-first", type=int, default=0)
    parser.add_argument("--close-kept-alive", action="store_true")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler_for(State(args)))
    print("listening %d" % args.port, flush=True)
    server.serve_forever()


main()
