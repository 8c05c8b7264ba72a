#!/usr/bin/env python3
"""How many cancelled streams an h2c client may send before its connection ends (not a test).

Starts pep_bench_server (its trivial upstream and the enforcement point in one process) on
127.0.0.1 with ports of the system's choosing. A client then sends whole calls on one h2c
connection, each followed at once by RST_STREAM (CANCEL), as a gateway that gives up on many
calls does: first as fast as it can, then at --rate streams a second, each for at most
--seconds or --streams streams, whichever ends first, or until the server's GOAWAY.

Prints, for each run: the streams sent and cancelled, how long it took, and whether a GOAWAY
came, with its error code, the last stream it names (as the number of streams it covers) and
when. The HTTP/2 library's guard against rapid resets gives a connection a bucket of cancels
that refills at a steady rate: a burst passes the bucket, a steady pace below the refill never
does.

  bench/h2_rapid_resets.py [--build build] [--rate 100] [--seconds 30] [--streams 4000]
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from bench_net import free_port, stop_server, wait_listening

ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
          7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def literal(name, value):
    # Literal without indexing, new name, no Huffman coding; every length here is below 127.
    return bytes([0, len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


BODY = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}).encode()
BLOCK = b"".join(literal(n, v) for n, v in [
    (":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/mcp"),
    ("content-type", "application/json"), ("accept", "application/json, text/event-stream")])


def cancelled_call(sid):
    """A whole call (HEADERS, then DATA with END_STREAM) and its RST_STREAM (CANCEL)."""
    return (frame(1, 4, sid, BLOCK) + frame(0, 1, sid, BODY) +
            frame(3, 0, sid, struct.pack(">I", 8)))


class Reader(threading.Thread):
    """Reads the server's frames until the connection ends; notes its GOAWAY."""

    def __init__(self, sock, start):
        super().__init__(daemon=True)
        self.sock, self.start_time = sock, start
        self.goaway = None  # (error code, last stream id, seconds since the start)
        self.ended = threading.Event()

    def run(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 9:
                    length = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + length:
                        break
                    kind, payload = buf[3], buf[9:9 + length]
                    buf = buf[9 + length:]
                    if kind == 7 and self.goaway is None:
                        last = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                        code = int.from_bytes(payload[4:8], "big")
                        self.goaway = (code, last, time.monotonic() - self.start_time)
        except OSError:
            pass
        self.ended.set()


def run(port, rate, seconds, streams):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
    start = time.monotonic()
    reader = Reader(s, start)
    reader.start()
    s.sendall(frame(4, 1, 0))  # the server's SETTINGS acknowledged
    sent = 0
    # A burst goes out in batches of 50; a paced run sends one at each of its moments.
    while sent < streams and time.monotonic() - start < seconds and reader.goaway is None:
        batch = 1 if rate else 50
        try:
            s.sendall(b"".join(cancelled_call(1 + 2 * (sent + i)) for i in range(batch)))
        except OSError:
            break
        sent += batch
        if rate:
            delay = start + sent / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    took = time.monotonic() - start
    reader.ended.wait(5 if reader.goaway else 0.5)
    s.close()
    reader.join(5)
    return sent, took, reader.goaway


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--rate", type=float, default=100.0,
                        help="streams a second in the paced run (0: no paced run)")
    parser.add_argument("--slow-rate", type=float, default=30.0,
                        help="streams a second in a run below the refill (0: none)")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--streams", type=int, default=4000)
    args = parser.parse_args()

    binary = os.path.join(args.build, "pep", "pep_bench_server")
    pep_port, upstream_port = free_port(), free_port()
    with tempfile.TemporaryDirectory() as tmp:
        server = subprocess.Popen([binary, f"127.0.0.1:{pep_port}", f"127.0.0.1:{upstream_port}",
                                   os.path.join(tmp, "audit.jsonl")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_listening(pep_port):
                print("the server did not listen", file=sys.stderr)
                return 1
            runs = [("burst", 0.0)]
            runs += [(f"{args.rate:g} a second", args.rate)] if args.rate else []
            runs += [(f"{args.slow_rate:g} a second", args.slow_rate)] if args.slow_rate else []
            for name, rate in runs:
                sent, took, goaway = run(pep_port, rate, args.seconds, args.streams)
                line = f"{name}: {sent} streams sent and cancelled in {took:.1f} s; "
                if goaway:
                    code, last, at = goaway
                    line += (f"GOAWAY {ERRORS.get(code, code)} at {at:.1f} s, covering "
                             f"{(last + 1) // 2} streams")
                else:
                    line += "no GOAWAY"
                print(line, flush=True)
        finally:
            stop_server(server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
