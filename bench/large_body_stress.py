#!/usr/bin/env python3
"""Bounded stress of the enforcement point with large governed calls (not a test).

Starts a trivial upstream (pep_bench_server --upstream-only) and quorvane_mcp.serve with the
example policies in front of it, on 127.0.0.1 with ports of the system's choosing. Then, for
--seconds, --clients keep-alive HTTP/1.1 clients each send tools/call requests whose arguments
object holds --keys members (1.87 MB with the defaults), while two more clients send small
requests one after the other and time them: a governed tools/call (which also waits for the
engine behind the large calls) and an ungoverned tools/list (which only needs the connection
loops and the upstream). The enforcement point's resident size is
sampled throughout and for --settle seconds after the load. The load ends the way a flood of
clients that give up ends: every large client drops its connection with its call still in
flight, and one small governed call is timed right after.

Prints: the body size, calls made and their outcomes, the resident size before the load, its peak
during it, right after it and at the end of the settle time, how soon it came back within 50 MB
of its level before the load, each kind of small call's latency p50 and maximum during the
load, and how long the first small governed call after the load took.

Two hostile floods instead of the keep-alive clients (--attack), each with the same small
clients beside it, printing also the CPU seconds the enforcement point spent, its peak of open
descriptors, and the audit records written:
  fin            each client sends one large call, ends its side (FIN) without reading, and
                 opens a new connection for the next, for --seconds;
  h2-unfinished  --connections h2c connections each open 128 streams and send --h2-body-bytes
                 (64,000; at most 65,535, the default stream window) of a body they never
                 finish, hold them for --seconds, then close;
  h1-unfinished  --connections HTTP/1.1 connections (up to 20,000: raise `ulimit -n` past it)
                 each send a governed head declaring --declared bytes (65,536) and --sent of
                 them (65,000), then hold them for --seconds and close.
With --probe-at S, one small governed call over HTTP/1.1 and one over h2c, each on a new
connection, are timed S seconds after the attack starts, and the resident size then is printed.
Two attacks on the request budget, each with, beside the small clients, an innocent large
client (a 200 KB governed call, one a second) and an innocent slow uploader (a 1.5 MB governed
call sent at 300 KB/s, one after the other); they also print how many attacking connections the
server ended with 408:
  declared-heads --connections HTTP/1.1 connections each send a governed head declaring a
                 2 MiB body and one byte of it, then one more byte every --trickle seconds;
  stalled-bodies --connections HTTP/1.1 connections each send a head declaring 2 MiB and all of
                 the body but its last 64 bytes (or --sent bytes), then one byte (or
                 --trickle-bytes) every --trickle seconds.
                 A connection the server ends is opened again (at most 5 x --connections),
                 unless --no-reopen.
Three attacks on the budget's judging and its bound, with the server's log at WARN (its WARN
and ERROR lines are counted, with when each came first, and its last lines printed if it died):
  slow-bodies    --connections (400) HTTP/1.1 and --h2-connections (40) h2c connections with
                 --h2-streams (10) streams each send governed bodies of --body-bytes (2,000,000)
                 at --rate bytes a second a connection (14,336, about 6 MB/s in all: an h2c
                 connection's streams share it, or each sends --h2-rate), within the server's
                 h2 windows, the first ones after --sent at once (0), for --seconds (60); a body
                 the server ends is opened again (at most --max-opens, 20 x the bodies), a
                 connection too. The streams are stalled, the HTTP/1.1 bodies just above a
                 fixed slow line: the budget judges and ends some while the others grow.
                 Beside it, from --innocent-delay (10 s) on: 200 KB and 1.5 MB governed calls,
                 one a second each on a new connection, and 1.5 MB uploads at 300 KB/s;
  just-above     the same with every body, each stream too, at 71,680 bytes in 5 s, just above
                 a fixed slow line at 64 KiB in 5 s;
  waiting-heads  --connections (300) h2c connections each open 128 streams whose whole request
                 heads wait for a body that never comes: each head names one 4 KB table entry
                 13 times, about 51 KB decoded from 17 bytes, beside 200 KB governed calls from
                 the start, for --seconds (10).
  nested-calls   --clients (10) keep-alive HTTP/1.1 clients each send 1.99 MB governed calls
                 whose arguments are 100-deep nested arrays ([[[...1...]]] 9,851 times), the
                 next only once the last is answered, for --seconds (20), beside 200 KB governed
                 calls and 1.5 MB uploads at 300 KB/s from --innocent-delay (1 s) on. Such a call
                 costs the engine seconds and its parsed tree many times its body: it prints
                 the large calls' outcomes, and --check also judges the 200 KB calls' median
                 (--max-200k-p50-ms, 1000; only while their share is judged, --min-200k above
                 0) and the small calls' median and worst
                 (--max-small-p50-ms, 50; --max-small-ms, 2000).
  unfinished-heads --connections (19,000; the descriptor limit is raised to its hard limit)
                 HTTP/1.1 connections each send --head-bytes (65,000) of a governed request head
                 and never end it, held for --seconds (45), beside 200 KB governed calls from
                 the start. The server ends an unfinished head 60 s after its first byte.
These print the peak resident size above its level before, the bodies' ends by kind, the
attacking bytes the sockets took, and when the server died.
  sent-ahead     --connections (3,000) HTTP/1.1 connections each send a governed call that the
                 upstream holds (x-hold-ms, past --seconds) and --sent bytes (150,000) of a next
                 governed call pipelined behind it, then nothing until they close after
                 --seconds (20; at least 11). 6 and 10 s in, 10 calls of 200 KB and 3 of 1.5 MB
                 over HTTP/1.1 and 3 of 100 KB over h2c, each body sent in two pieces 0.05 s
                 apart, and one 200 KB call 2 s after the attackers close; it prints the resident
                 size with the connections open and at its peak, and how each call was answered.
                 With --check each call not relayed is a FAIL line.
--innocent-calls and --uploads bound the innocent large calls and slow uploads (0: for the whole
run), --innocent-threads runs that many clients of each kind; the innocent failures are counted
by status, with each kind's share answered. --after (10) sets how long the resident size is
watched after an attack.
With --check the run is judged: a FAIL line for each miss, and exit status 1, when the server
died, or the small calls (--min-small, 1.0), the 200 KB calls (--min-200k, 0.95), the 1.5 MB
calls (--min-1500k, 0.90) or the uploads (--min-upload, 0.80) were answered less than that
share, or (with --max-rss-growth-mb) the peak resident size grew more than that.
--as-limit-mb runs the enforcement point under that address-space limit (ulimit -v), so that a
build without bounds fails alone rather than taking the machine's memory; --build points at any
build directory with pep/pep_bench_server and python/, such as one of an older commit.

  bench/large_body_stress.py [--build build] [--clients 64] [--seconds 20] [--settle 60]
                             [--keys 70000] [--max-calls 4000]
                             [--attack keep-alive|fin|h2-unfinished|h1-unfinished|
                                       declared-heads|stalled-bodies|slow-bodies|just-above|
                                       unfinished-heads|waiting-heads] [--connections 100]
                             [--trickle 1]
                             [--as-limit-mb N] [--probe-at S] [--h2-body-bytes B]
                             [--declared B] [--sent B] [--trickle-bytes B]
                             [--innocent-calls N] [--uploads N] [--innocent-threads N]
                             [--h2-connections 40] [--h2-streams 10] [--body-bytes B]
                             [--rate B] [--h2-rate B] [--tick S] [--max-opens N]
                             [--head-bytes B] [--after S] [--check] [--min-small F]
                             [--min-200k F] [--min-1500k F] [--min-upload F]
                             [--max-rss-growth-mb MB]
Examples (what the request-memory bounds are measured with):
  h2c bodies of one window each, never ended (128 streams x 65,535 bytes on 300 connections):
    bench/large_body_stress.py --attack h2-unfinished --connections 300 --h2-body-bytes 65535 \
        --probe-at 6 --seconds 20 --as-limit-mb 6144
  HTTP/1.1 bodies 536 bytes short of their length on 15,000 connections (ulimit -n 20000):
    bench/large_body_stress.py --attack h1-unfinished --connections 15000 --probe-at 10 \
        --seconds 25 --as-limit-mb 4096
  bodies kept just above the stall rule, beside 20 innocent 200 KB calls and 2 slow uploads:
    bench/large_body_stress.py --attack stalled-bodies --connections 150 --sent 1900000 \
        --trickle-bytes 17408 --trickle 4.5 --innocent-calls 20 --uploads 2 --seconds 30
  the budget judging 800 bodies that grow on every thread, and the fair share of innocents:
    bench/large_body_stress.py --attack slow-bodies --check
    bench/large_body_stress.py --attack just-above --check
  unfinished heads (ulimit -n 20000):
    bench/large_body_stress.py --attack unfinished-heads --check --max-rss-growth-mb 600
  whole h2 heads decoded from a few bytes each, waiting for bodies:
    bench/large_body_stress.py --attack waiting-heads --check --max-rss-growth-mb 600
  costly calls waiting for the engine beside innocent ones (10, 50 and 200 clients):
    bench/large_body_stress.py --attack nested-calls --clients 10 --check --max-rss-growth-mb 600
"""
import argparse
import datetime
import http.client
import json
import os
import resource
import shutil
import signal
import struct
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_net import free_port, wait_listening

HEADERS = {
    "content-type": "application/json",
    "accept": "application/json, text/event-stream",
    "mcp-protocol-version": "2026-07-28",
    "mcp-method": "tools/call",
    "mcp-name": "echo",
}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def large_body(keys):
    # 27 bytes a member: "k0000001":"vvvvvvvvvvvvv",
    args = ",".join(f'"k{i:07d}":"{"v" * 13}"' for i in range(keys))
    return ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",'
            '"arguments":{' + args + '}}}').encode()


SMALL = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                    "params": {"name": "echo", "arguments": {"text": "hi"}}}).encode()
SMALL_UNGOVERNED = json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/list"}).encode()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def raw_call(body):
    head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n" + "".join(
        f"{k}: {v}\r\n" for k, v in HEADERS.items())
    return (head + f"content-length: {len(body)}\r\n\r\n").encode() + body


# ---- a minimal h2c client: frames written by hand, fields as HPACK literals ----

def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    # Literal without indexing, new name, no Huffman coding; every length here is below 127.
    return bytes([0, len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


def h2_open(port, timeout=10):
    """An h2c connection past the prefaces: the server's SETTINGS read and acknowledged."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0))
    # The server's SETTINGS come first; acknowledging them puts its windows in force.
    s.recv(65536)
    s.sendall(h2_frame(4, 1, 0))
    return s


def h2_request_block(fields):
    return b"".join(hpack_literal(n, v) for n, v in
                    [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"),
                     (":path", "/mcp")] + fields)


def h2_data(sid, data, end):
    """`data` as DATA frames of at most 16,384 bytes (the default frame size)."""
    pieces = [data[at:at + 16384] for at in range(0, len(data), 16384)] or [b""]
    return b"".join(h2_frame(0, 1 if end and i == len(pieces) - 1 else 0, sid, piece)
                    for i, piece in enumerate(pieces))


def h2_unfinished_connection(port, streams, body_bytes):
    """Opens one h2c connection whose streams each send `body_bytes` of a body and stop."""
    s = h2_open(port)
    block = h2_request_block([("content-type", "application/json")])
    body = b" " * body_bytes
    s.sendall(b"".join(h2_frame(1, 4, 1 + 2 * i, block) + h2_data(1 + 2 * i, body, False)
                       for i in range(streams)))  # END_HEADERS, no END_STREAM
    return s


def hpack_int(first, prefix_bits, value):
    """An HPACK integer with a `prefix_bits` prefix, its first byte's other bits `first`."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def h2_waiting_heads_connection(port, streams):
    """Opens one h2c connection whose streams each send a whole request head and never a body:
    the first enters :authority, :path and a 3.9 KB field into the table (its 4,096 bytes hold
    the three), and every head names them, the last 13 times, one byte each (26 bytes a stream
    with its frame header, so that the whole connection comes in one of the server's reads)."""
    s = h2_open(port)

    def indexed_literal(name, value):
        name, value = name.encode(), value.encode()
        return b"\x40" + hpack_int(0, 7, len(name)) + name + hpack_int(0, 7, len(value)) + value

    table = (indexed_literal(":authority", "127.0.0.1") + indexed_literal(":path", "/mcp") +
             indexed_literal("x-fill", "f" * 3900))
    # POST and http from the static table; then :authority, :path and x-fill, newest first at 62.
    head = b"\x83\x86\xc0\xbf" + b"\xbe" * 13
    first = b"\x83\x86" + table + b"\xbe" * 13
    s.sendall(b"".join(h2_frame(1, 4, 1 + 2 * i, first if i == 0 else head)
                       for i in range(streams)))  # END_HEADERS, no END_STREAM
    return s


def h2_small_call(port, limit=30.0):
    """One small governed call on a new h2c connection: (status, seconds) or (error, seconds)."""
    t0 = time.monotonic()
    try:
        s = h2_open(port, timeout=limit)
        s.sendall(h2_frame(1, 4, 1, h2_request_block(list(HEADERS.items()))) +
                  h2_data(1, SMALL, True))
        data, body, status = b"", b"", None
        while time.monotonic() - t0 < limit:
            got = s.recv(65536)
            if not got:
                break
            data += got
            at = 0
            while at + 9 <= len(data):
                length = int.from_bytes(data[at:at + 3], "big")
                kind, flags = data[at + 3], data[at + 4]
                sid = int.from_bytes(data[at + 5:at + 9], "big") & 0x7fffffff
                if at + 9 + length > len(data):
                    break
                if sid == 1 and kind == 1 and status is None:
                    # The server's first field is :status, indexed (0x88 is 200) or literal.
                    first = data[at + 9]
                    status = {0x88: 200, 0x89: 204, 0x8a: 206, 0x8b: 304, 0x8c: 400,
                              0x8d: 404, 0x8e: 500}.get(first, "literal")
                if sid == 1 and kind == 0:
                    body += data[at + 9:at + 9 + length]
                if sid == 1 and (kind == 3 or (kind in (0, 1) and flags & 1)):
                    s.close()
                    if kind == 3:
                        status = "reset"
                    elif status == 200 and b'"result"' not in body:
                        status = "no result"
                    return status, time.monotonic() - t0
                at += 9 + length
            data = data[at:]
        s.close()
        return "unanswered", time.monotonic() - t0
    except OSError as e:
        return type(e).__name__, time.monotonic() - t0


def h1_small_call(port, limit=30.0):
    """One small governed call on a new HTTP/1.1 connection: (status, seconds)."""
    t0 = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
        status, data = post(conn, SMALL)
        conn.close()
        return (status if b'"result"' in data or status != 200 else "no result"), \
            time.monotonic() - t0
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__, time.monotonic() - t0


def h2_refused_streams(sock):
    """Counts the RST_STREAM frames with REFUSED_STREAM the server has sent so far."""
    sock.setblocking(False)
    data = b""
    try:
        while True:
            got = sock.recv(1 << 20)
            if not got:
                break
            data += got
    except OSError:
        pass
    refused, at = 0, 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        if data[at + 3] == 3 and at + 13 <= len(data) and \
                int.from_bytes(data[at + 9:at + 13], "big") == 7:
            refused += 1
        at += 9 + length
    return refused


DECLARED = 2 * 1024 * 1024  # the body limit


def declared_head(length):
    head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n" + "".join(
        f"{k}: {v}\r\n" for k, v in HEADERS.items())
    return (head + f"content-length: {length}\r\n\r\n").encode()


def governed_call_of(size, rpc_id=4):
    """A governed call of about `size` bytes whose argument is one long string."""
    prefix = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"echo",'
              '"arguments":{"text":"' % rpc_id)
    suffix = '"}}}'
    return (prefix + "t" * max(0, size - len(prefix) - len(suffix)) + suffix).encode()


def answered(s):
    """The status the server answered an attacking HTTP/1.1 connection with, if it has."""
    try:
        got = s.recv(65536, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return None
    except OSError:
        return "closed"
    if not got:
        return "closed"
    if not got.startswith(b"HTTP/1.1 "):
        return "other"
    return got[9:12].decode(errors="replace") + (" -32001" if b"-32001" in got else "")


def print_log(path, wall_start, last_lines=0):
    """The server's WARN and ERROR lines by message, each with when it came first (seconds into
    the attack), and its last `last_lines` lines."""
    seen, lines = {}, []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                lines = (lines + [line.rstrip()])[-max(1, last_lines):]
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                level = rec.get("log", {}).get("level", "")
                if level.lower() not in ("warn", "error"):
                    continue
                key = f"{level} {rec.get('message', '')}"
                try:
                    at = datetime.datetime.fromisoformat(
                        rec["@timestamp"].replace("Z", "+00:00")).timestamp() - wall_start
                except (KeyError, ValueError):
                    at = float("nan")
                n, first = seen.get(key, (0, at))
                seen[key] = (n + 1, first)
    except OSError:
        return
    for key, (n, first) in sorted(seen.items(), key=lambda kv: kv[1][1]):
        print(f"server log: {n} x {key[:150]} (first {first:.1f} s into the attack)")
    if last_lines:
        print("server log, last lines:" + ("" if lines else " none"))
        for line in lines:
            print("  " + line[:300])


# ---- bodies sent at a steady rate, for the attacks on the request budget's judging ----

H2_ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
             5: "STREAM_CLOSED", 7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}
H2_STATUS = {0x88: "200", 0x89: "204", 0x8a: "206", 0x8b: "304", 0x8c: "400", 0x8d: "404",
             0x8e: "500"}


class Paced:
    """What a body may send: `head_start` bytes at once, then `rate` bytes a second, with at most
    a second's worth kept back while the socket or a window holds it up."""

    def __init__(self, head_start, rate):
        self.credit, self.rate = float(head_start), rate

    def grow(self, dt):
        if self.credit < self.rate:
            self.credit = min(self.credit + self.rate * dt, float(self.rate))

    def take(self, n):
        self.credit -= n


class NonBlocking:
    """A non-blocking socket with what it has not taken yet of the bytes sent on it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)
        self.out = b""
        self.closed = False
        self.sent_bytes = 0

    def flush(self):
        if self.out and not self.closed:
            try:
                n = self.sock.send(self.out)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                return
            self.out = self.out[n:]
            self.sent_bytes += n

    def close(self):
        self.closed = True
        self.sock.close()


class H1Body(NonBlocking):
    """One HTTP/1.1 request whose body is sent at a steady pace; done once the server answers or
    closes, with how it ended in `outcome`."""

    def __init__(self, port, payload, head_start, rate):
        super().__init__(port)
        self.payload = payload
        start = min(head_start, len(payload))
        self.out = declared_head(len(payload)) + payload[:start]
        self.sent = start
        self.pace = Paced(0, rate)
        self.outcome = None

    def tick(self, dt):
        self.outcome = answered(self.sock)
        if self.outcome is not None:
            self.close()
            return
        self.pace.grow(dt)
        n = min(int(self.pace.credit), len(self.payload) - self.sent)
        if not self.out and n > 0:
            self.out = self.payload[self.sent:self.sent + n]
            self.sent += n
            self.pace.take(n)
        self.flush()
        if self.closed:
            self.outcome = "closed"


class H2Bodies(NonBlocking):
    """One h2c connection whose `streams` streams each send `payload` at a steady pace, within the
    server's windows; a stream the server ends is replaced by a new one (while `may_open` allows).
    How each stream ended goes to `ended`; done once the connection has closed."""

    def __init__(self, port, streams, payload, head_start, rate, ended, may_open):
        super().__init__(port)
        self.want, self.payload, self.head_start, self.rate = streams, payload, head_start, rate
        self.ended, self.may_open = ended, may_open
        # Our own windows as large as they go: the server's answers never wait for this client.
        self.out = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                    h2_frame(4, 0, 0, struct.pack(">HI", 4, 0x7fffffff)) +
                    h2_frame(8, 0, 0, struct.pack(">I", 0x7fffffff - 65535)))
        self.block = h2_request_block(list(HEADERS.items()) +
                                      [("content-length", str(len(payload)))])
        self.inbuf = b""
        self.conn_window, self.initial = 65535, 65535
        self.streams = {}  # id -> {"sent", "window", "pace", "status"}
        self.next_id = 1
        self.goaway = False

    def end_stream(self, sid, how):
        if self.streams.pop(sid, None) is not None:
            self.ended[how] = self.ended.get(how, 0) + 1

    def read(self):
        while not self.closed:
            try:
                got = self.sock.recv(1 << 16)
            except BlockingIOError:
                break
            except OSError:
                got = b""
            if not got:
                self.close()
                break
            self.inbuf += got
        at = 0
        data = self.inbuf
        while at + 9 <= len(data):
            length = int.from_bytes(data[at:at + 3], "big")
            if at + 9 + length > len(data):
                break
            kind, flags = data[at + 3], data[at + 4]
            sid = int.from_bytes(data[at + 5:at + 9], "big") & 0x7fffffff
            payload = data[at + 9:at + 9 + length]
            at += 9 + length
            if kind == 4 and not flags & 1:  # SETTINGS: applied, then acknowledged
                for i in range(0, len(payload) - 5, 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    if ident == 4:
                        for st in self.streams.values():
                            st["window"] += value - self.initial
                        self.initial = value
                self.out += h2_frame(4, 1, 0)
            elif kind == 8 and len(payload) == 4:  # WINDOW_UPDATE
                inc = int.from_bytes(payload, "big") & 0x7fffffff
                if sid == 0:
                    self.conn_window += inc
                elif sid in self.streams:
                    self.streams[sid]["window"] += inc
            elif kind == 6 and not flags & 1:  # PING
                self.out += h2_frame(6, 1, 0, payload)
            elif kind == 3 and len(payload) == 4:  # RST_STREAM
                code = int.from_bytes(payload, "big")
                self.end_stream(sid, "h2 reset " + H2_ERRORS.get(code, str(code)))
            elif kind == 7:  # GOAWAY: the streams past its last one were never taken
                self.goaway = True
                last = int.from_bytes(payload[:4], "big") & 0x7fffffff if len(payload) >= 8 else 0
                code = int.from_bytes(payload[4:8], "big") if len(payload) >= 8 else 0
                for s in [s for s in self.streams if s > last]:
                    self.end_stream(s, "h2 GOAWAY " + H2_ERRORS.get(code, str(code)))
            elif kind in (0, 1) and sid in self.streams:
                st = self.streams[sid]
                if kind == 1 and st["status"] is None and payload:
                    st["status"] = H2_STATUS.get(payload[0], "literal")
                if flags & 1:  # the server's answer is whole: this client lets the stream go
                    self.out += h2_frame(3, 0, sid, struct.pack(">I", 8))
                    self.end_stream(sid, f"h2 answered {st['status']}")
        self.inbuf = data[at:]

    def tick(self, dt):
        self.read()
        if self.closed:
            for sid in list(self.streams):
                self.end_stream(sid, "h2 connection closed")
            return
        while not self.goaway and len(self.streams) < self.want and self.may_open():
            sid, self.next_id = self.next_id, self.next_id + 2
            self.out += h2_frame(1, 4, sid, self.block)
            self.streams[sid] = {"sent": 0, "window": self.initial, "status": None,
                                 "pace": Paced(self.head_start, self.rate)}
        self.head_start = 0  # only the connection's first streams have one
        if len(self.out) < (1 << 18):  # nothing more while the socket is behind
            for sid, st in self.streams.items():
                st["pace"].grow(dt)
                n = min(int(st["pace"].credit), st["window"], self.conn_window,
                        len(self.payload) - st["sent"])
                if n <= 0:
                    continue
                end = st["sent"] + n == len(self.payload)
                self.out += h2_data(sid, self.payload[st["sent"]:st["sent"] + n], end)
                st["sent"] += n
                st["window"] -= n
                self.conn_window -= n
                st["pace"].take(n)
        self.flush()


def run_paced_bodies(a, port, pep, payload, ended, until):
    """The slow-bodies attack: --connections HTTP/1.1 bodies and --h2-connections x --h2-streams
    h2c bodies of --body-bytes, the first ones sending --sent at once, all at --rate (--h2-rate)
    bytes a second, every one the server ends opened again (at most --max-opens in all), until
    `until` or the server's end.
    Returns the bodies opened and the bytes the sockets took."""
    opens = [0]

    def may_open():
        if opens[0] >= a.max_opens:
            return False
        opens[0] += 1
        return True

    def h1_body(head_start=0):
        if not may_open():
            return None
        try:
            return H1Body(port, payload, head_start, a.rate)
        except OSError:
            ended["open failed"] = ended.get("open failed", 0) + 1
            return None

    def h2_conn(head_start=0):
        try:
            return H2Bodies(port, a.h2_streams, payload, head_start, a.h2_rate, ended, may_open)
        except OSError:
            ended["open failed"] = ended.get("open failed", 0) + 1
            return None

    # Only the first bodies get their head start: it spends the budget at once, and the bodies
    # opened again afterwards grow at the pace alone.
    h1 = [h1_body(a.sent) for _ in range(a.connections)]
    h2 = [h2_conn(a.sent) for _ in range(a.h2_connections)]
    sent_closed = 0  # bytes of the sockets already gone
    last = time.monotonic()
    while time.monotonic() < until and pep.poll() is None:
        now = time.monotonic()
        dt, last = now - last, now
        for i, b in enumerate(h1):
            if b is not None:
                b.tick(dt)
                if b.outcome is None:
                    continue
                ended["HTTP/1.1 " + b.outcome] = ended.get("HTTP/1.1 " + b.outcome, 0) + 1
                sent_closed += b.sent_bytes
            h1[i] = h1_body()
        for i, c in enumerate(h2):
            if c is not None:
                c.tick(dt)
                if not c.closed:
                    continue
                sent_closed += c.sent_bytes
            h2[i] = h2_conn() if opens[0] < a.max_opens else None
        time.sleep(max(0.0, a.tick - (time.monotonic() - now)))
    sent = sent_closed
    for b in h1 + h2:
        if b is not None:
            sent += b.sent_bytes
            if not b.closed:
                b.close()
    return opens[0], sent


def nested_call(rpc_id=1, depth=100, count=9851):
    """A governed call of 1.99 MB whose arguments hold `count` arrays nested `depth` deep."""
    one = "[" * depth + "1" + "]" * depth
    return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"echo",'
            '"arguments":{"a":[' % rpc_id + ",".join([one] * count) + ']}}}').encode()


def unfinished_head(size):
    """A governed request head of `size` bytes that never ends: its last field goes on."""
    head = declared_head(DECLARED)[:-2] + b"x-pad: "
    return head + b"p" * max(0, size - len(head))


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def post(conn, body):
    conn.request("POST", "/mcp", body=body, headers=HEADERS)
    r = conn.getresponse()
    data = r.read()
    return r.status, data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("QV_BUILD_DIR", "build"))
    ap.add_argument("--clients", type=int, default=None,
                    help="large-call clients (default 64; nested-calls 10)")
    ap.add_argument("--seconds", type=float, default=None,
                    help="the load's or attack's length (default 20; slow-bodies, just-above 60; "
                         "unfinished-heads 45; waiting-heads 10)")
    ap.add_argument("--settle", type=float, default=60)
    ap.add_argument("--keys", type=int, default=70000)
    ap.add_argument("--max-calls", type=int, default=4000, help="bound on large calls in all")
    ap.add_argument("--attack", choices=["keep-alive", "fin", "h2-unfinished", "h1-unfinished",
                                         "declared-heads", "stalled-bodies", "slow-bodies",
                                         "just-above", "unfinished-heads", "waiting-heads",
                                         "sent-ahead", "nested-calls"],
                    default="keep-alive")
    ap.add_argument("--trickle", type=float, default=1.0,
                    help="seconds between the bytes an attacking body trickles")
    ap.add_argument("--connections", type=int, default=None,
                    help="attacking connections (HTTP/1.1 ones for slow-bodies and just-above); "
                         "default 100, slow-bodies and just-above 400, unfinished-heads 19000, "
                         "waiting-heads 300")
    ap.add_argument("--h2-connections", type=int, default=40)
    ap.add_argument("--h2-streams", type=int, default=10)
    ap.add_argument("--body-bytes", type=int, default=2_000_000,
                    help="slow-bodies, just-above: each body's length")
    ap.add_argument("--rate", type=float, default=None,
                    help="slow-bodies, just-above: bytes a second each body sends after --sent "
                         "(default 14336, for just-above 71680 in 5 s)")
    ap.add_argument("--h2-rate", type=float, default=None,
                    help="slow-bodies, just-above: bytes a second each h2c stream sends "
                         "(default: slow-bodies --rate / --h2-streams, just-above --rate)")
    ap.add_argument("--tick", type=float, default=0.25,
                    help="slow-bodies, just-above: seconds between two sends of a body")
    ap.add_argument("--max-opens", type=int, default=0,
                    help="slow-bodies, just-above: bodies opened in all (default 20 x the bodies)")
    ap.add_argument("--head-bytes", type=int, default=65000,
                    help="unfinished-heads: the bytes of each head sent")
    ap.add_argument("--as-limit-mb", type=int, default=0)
    ap.add_argument("--server-cpus", default="",
                    help="the cores the enforcement point runs on, as 2,3 or 2-3 (it runs one "
                         "I/O thread per core it may use)")
    ap.add_argument("--probe-at", type=float, default=0,
                    help="seconds into the attack of the two timed small calls (0: none)")
    ap.add_argument("--h2-body-bytes", type=int, default=64000)
    ap.add_argument("--declared", type=int, default=65536,
                    help="h1-unfinished: the content-length each head declares")
    ap.add_argument("--sent", type=int, default=0,
                    help="body bytes an attacking connection (or h2c stream) sends at once")
    ap.add_argument("--trickle-bytes", type=int, default=1)
    ap.add_argument("--innocent-calls", type=int, default=0)
    ap.add_argument("--uploads", type=int, default=0)
    ap.add_argument("--innocent-threads", type=int, default=1,
                    help="clients of each innocent kind, each making its calls one after another")
    ap.add_argument("--innocent-delay", type=float, default=None,
                    help="seconds between the attack and the innocent large clients' start: "
                         "past the stall window (5 s) they meet the attack's steady state "
                         "(default 1; slow-bodies, just-above 10; unfinished-heads, waiting-heads 0)")
    ap.add_argument("--after", type=float, default=10,
                    help="seconds the resident size is watched after an attack")
    ap.add_argument("--no-reopen", action="store_true",
                    help="an attacking connection the server ends stays closed (the attacker "
                         "pays for its bodies once)")
    ap.add_argument("--check", action="store_true",
                    help="judge the run: exit 1, with a FAIL line for each, when the server "
                         "died or a kind of innocent call fell below its share")
    ap.add_argument("--min-small", type=float, default=1.0,
                    help="--check: share of small calls answered")
    ap.add_argument("--min-200k", type=float, default=0.95,
                    help="--check: share of 200 KB governed calls relayed")
    ap.add_argument("--min-1500k", type=float, default=0.90,
                    help="--check: share of 1.5 MB governed calls relayed")
    ap.add_argument("--min-upload", type=float, default=0.80,
                    help="--check: share of 1.5 MB uploads at 300 KB/s relayed")
    ap.add_argument("--max-200k-p50-ms", type=float, default=1000,
                    help="--check, nested-calls: bound on the 200 KB calls' median")
    ap.add_argument("--max-small-p50-ms", type=float, default=50,
                    help="--check, nested-calls: bound on each kind of small call's median")
    ap.add_argument("--max-small-ms", type=float, default=2000,
                    help="--check, nested-calls: bound on each kind of small call's worst")
    ap.add_argument("--max-rss-growth-mb", type=float, default=0,
                    help="--check: bound on the peak resident size above its level before the "
                         "attack (0: not judged)")
    a = ap.parse_args()
    cpus = set()
    for part in filter(None, a.server_cpus.split(",")):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    a.server_cpus = cpus & os.sched_getaffinity(0)
    paced = a.attack in ("slow-bodies", "just-above")
    if a.connections is None:
        a.connections = {"slow-bodies": 400, "just-above": 400, "unfinished-heads": 19000,
                         "waiting-heads": 300, "sent-ahead": 3000}.get(a.attack, 100)
    if a.seconds is None:
        a.seconds = (60 if paced else 45 if a.attack == "unfinished-heads"
                     else 10 if a.attack == "waiting-heads" else 20)
    if a.rate is None:
        a.rate = 71680 / 5 if a.attack == "just-above" else 14336
    if a.innocent_delay is None:
        a.innocent_delay = (10.0 if paced else 0.0 if a.attack in ("unfinished-heads", "waiting-heads")
                            else 1.0)
    many = a.attack in ("h1-unfinished", "unfinished-heads", "sent-ahead")
    if a.clients is None:
        a.clients = 10 if a.attack == "nested-calls" else 64
    a.clients = max(1, min(a.clients, 256))
    a.connections = max(0 if paced else 1,
                        min(a.connections, 20000 if many else 2000 if paced else 400))
    a.h2_connections = max(0, min(a.h2_connections, 400))
    a.h2_streams = max(1, min(a.h2_streams, 128))
    a.body_bytes = max(1, min(a.body_bytes, DECLARED))
    a.rate = max(1.0, min(a.rate, 10_000_000.0))
    if a.h2_rate is None:
        # slow-bodies paces each connection: an h2c connection's streams share its rate.
        a.h2_rate = a.rate / a.h2_streams if a.attack == "slow-bodies" else a.rate
    a.h2_rate = max(1.0, min(a.h2_rate, 10_000_000.0))
    a.tick = max(0.05, min(a.tick, 5.0))
    bodies = a.connections + a.h2_connections * a.h2_streams
    a.max_opens = max(1, min(a.max_opens or 20 * bodies, 1_000_000))
    a.head_bytes = max(1, min(a.head_bytes, 65536))
    a.innocent_threads = max(1, min(a.innocent_threads, 16))
    a.innocent_delay = max(0.0, min(a.innocent_delay, 300.0))
    a.after = max(0.0, min(a.after, 60.0))
    a.h2_body_bytes = max(0, min(a.h2_body_bytes, 65535))
    a.declared = max(1, min(a.declared, DECLARED))
    a.trickle_bytes = max(1, min(a.trickle_bytes, 65536))
    a.probe_at = max(0.0, min(a.probe_at, 300.0))
    a.innocent_calls = max(0, min(a.innocent_calls, 10000))
    a.uploads = max(0, min(a.uploads, 1000))
    a.seconds = max(11.0 if a.attack == "sent-ahead" else 1.0, min(a.seconds, 300.0))
    a.trickle = max(0.1, min(a.trickle, 60.0))
    a.settle = max(0.0, min(a.settle, 300.0))

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.join(root, a.build) if not os.path.isabs(a.build) else a.build
    work = tempfile.mkdtemp(prefix="qv_large_body_")
    up_port, pep_port = free_port(), free_port()
    procs = []
    log = None
    try:
        procs.append(subprocess.Popen(
            [os.path.join(build, "pep", "pep_bench_server"), "--upstream-only",
             f"127.0.0.1:{up_port}"]))
        policies = [os.path.join(root, "examples", "policies", p)
                    for p in sorted(os.listdir(os.path.join(root, "examples", "policies")))]
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
        if a.attack in ("slow-bodies", "just-above", "unfinished-heads"):
            env.setdefault("QV_LOG", "warn")  # the innocent calls' lines would drown the rest
        if many:
            # The attacking connections and the server's ends of them, within the hard limit
            # (the server inherits it, and with it its upstream cap of a quarter).
            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            if hard != resource.RLIM_INFINITY and a.connections + 200 > hard:
                print(f"{a.connections} connections need a descriptor limit above "
                      f"{a.connections + 200} (ulimit -n {hard})", file=sys.stderr)
                return 2
        limit = a.as_limit_mb * 1024 * 1024

        def bounded():
            if limit:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            if a.server_cpus:
                os.sched_setaffinity(0, a.server_cpus)

        log_path = os.path.join(work, "pep.log")
        log = open(log_path, "wb")
        pep = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], 'bench', "
             "policy_files=sys.argv[4:], audit_path=sys.argv[3])",
             f"127.0.0.1:{pep_port}", f"http://127.0.0.1:{up_port}/mcp",
             os.path.join(work, "audit.jsonl")] + policies,
            env=env, stdout=log if a.attack != "keep-alive" else subprocess.DEVNULL,
            preexec_fn=bounded)
        procs.append(pep)
        if not (wait_listening(up_port) and wait_listening(pep_port)):
            print("servers did not start", file=sys.stderr)
            return 1

        body = large_body(a.keys)
        warm = http.client.HTTPConnection("127.0.0.1", pep_port, timeout=30)
        for _ in range(20):
            post(warm, SMALL)
        warm.close()
        time.sleep(1.0)
        before = rss_kib(pep.pid)
        if a.attack == "sent-ahead":
            return sent_ahead_attack(a, pep, pep_port, before)
        if a.attack != "keep-alive":
            return attack(a, pep, pep_port, body, before, os.path.join(work, "audit.jsonl"),
                          log_path)

        stop = threading.Event()
        lock = threading.Lock()
        counts = {"calls": 0, "ok": 0, "other": 0, "failed": 0}
        budget = [a.max_calls]
        samples = []
        small_lat = {"governed tools/call": [], "ungoverned tools/list": []}

        large_conns = []

        def large_client():
            conn = http.client.HTTPConnection("127.0.0.1", pep_port, timeout=60)
            with lock:
                large_conns.append(conn)
            while not stop.is_set():
                with lock:
                    if budget[0] <= 0:
                        break
                    budget[0] -= 1
                try:
                    status, data = post(conn, body)
                    key = "ok" if status == 200 and b'"result"' in data else "other"
                except (OSError, http.client.HTTPException):
                    if stop.is_set():
                        break  # dropped on purpose: the flood ends
                    key = "failed"
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", pep_port, timeout=60)
                    with lock:
                        large_conns.append(conn)
                with lock:
                    counts["calls"] += 1
                    counts[key] += 1
            conn.close()

        def small_client(kind, body):
            conn = http.client.HTTPConnection("127.0.0.1", pep_port, timeout=60)
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    post(conn, body)
                    small_lat[kind].append(time.monotonic() - t0)
                except (OSError, http.client.HTTPException):
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", pep_port, timeout=60)
                time.sleep(0.01)
            conn.close()

        def sampler():
            while not stop.is_set():
                samples.append(rss_kib(pep.pid))
                time.sleep(0.1)

        threads = [threading.Thread(target=large_client) for _ in range(a.clients)]
        threads += [threading.Thread(target=small_client, args=("governed tools/call", SMALL)),
                    threading.Thread(target=small_client,
                                     args=("ungoverned tools/list", SMALL_UNGOVERNED)),
                    threading.Thread(target=sampler)]
        t_start = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(a.seconds)
        stop.set()
        # The large clients give up: their connections go with their calls in flight.
        with lock:
            for conn in large_conns:
                if conn.sock is not None:
                    try:
                        conn.sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        after_conn = http.client.HTTPConnection("127.0.0.1", pep_port, timeout=60)
        t0 = time.monotonic()
        status, _ = post(after_conn, SMALL)
        first_after = time.monotonic() - t0
        after_conn.close()
        for t in threads:
            t.join()
        load_time = time.monotonic() - t_start
        after_load = rss_kib(pep.pid)
        peak = max(samples + [after_load])
        settle_end = time.monotonic() + a.settle
        settle_samples = []
        while time.monotonic() < settle_end:
            time.sleep(1.0)
            settle_samples.append(rss_kib(pep.pid))
        after_settle = rss_kib(pep.pid)
        within = next((i + 1 for i, s in enumerate(settle_samples) if s - before <= 50 * 1024),
                      None)

        mb = lambda kib: f"{kib / 1024:.0f} MB"
        print(f"body: {len(body)} bytes, {a.keys} argument keys; {a.clients} clients for "
              f"{load_time:.1f} s")
        print(f"large calls: {counts['calls']} ({counts['ok']} relayed, {counts['other']} "
              f"refused, {counts['failed']} failed)")
        print(f"RSS before load: {mb(before)}; peak during load: {mb(peak)}; right after load: "
              f"{mb(after_load)}; after {a.settle:.0f} s: {mb(after_settle)} "
              f"({(after_settle - before) / 1024:+.0f} MB)")
        print("RSS after the load, every 5 s (MB): " +
              " ".join(f"{v / 1024:.0f}" for v in settle_samples[4::5]))
        print("RSS back within 50 MB of before: " +
              (f"after {within} s" if within is not None else "no"))
        print(f"first small governed call after the large clients left: "
              f"{first_after * 1000:.1f} ms (status {status})")
        for kind, lat in small_lat.items():
            if lat:
                print(f"small {kind} during load: {len(lat)}, p50 "
                      f"{statistics.median(lat) * 1000:.1f} ms, max {max(lat) * 1000:.1f} ms")
        return 0
    finally:
        for p in reversed(procs):
            p.send_signal(2)
        for p in procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if log is not None:
            log.close()
        shutil.rmtree(work, ignore_errors=True)


def h1_call_in_two(port, size, limit=30.0):
    """A governed call of `size` bytes on a new HTTP/1.1 connection, its head and first half sent
    apart from the rest (0.05 s later): its status, "no result", or the error's name."""
    payload = governed_call_of(size)
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=limit)
        s.sendall(declared_head(len(payload)) + payload[:len(payload) // 2])
        time.sleep(0.05)
        s.sendall(payload[len(payload) // 2:])
        r = http.client.HTTPResponse(s)
        r.begin()
        data = r.read()
        s.close()
        return r.status if r.status != 200 or b'"result"' in data else "no result"
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__


def h2_call_in_two(port, size, limit=30.0):
    """A governed call of `size` bytes on a new h2c connection, its body in two pieces 0.05 s
    apart, each sent as the server's windows allow: its status, "reset", or what went wrong."""
    payload = governed_call_of(size)
    t0 = time.monotonic()
    try:
        s = h2_open(port, timeout=limit)
        s.sendall(h2_frame(1, 4, 1, h2_request_block(list(HEADERS.items()))))
        # The server's stream window; its connection window (raised as it starts, with a
        # WINDOW_UPDATE that h2_open passes over) holds several such streams.
        window = {1: 65536}
        data, body, status, sent = b"", b"", None, 0
        halves = [len(payload) // 2, len(payload)]
        while time.monotonic() - t0 < limit:
            goal = halves[0] if time.monotonic() - t0 < 0.05 else halves[1]
            while sent < goal and min(window.values()) > 0:
                n = min(goal - sent, 16384, window[1])
                s.sendall(h2_frame(0, 1 if sent + n == len(payload) else 0, 1,
                                   payload[sent:sent + n]))
                sent, window[1] = sent + n, window[1] - n
            s.settimeout(0.05 if sent < len(payload) else limit)
            try:
                got = s.recv(65536)
            except socket.timeout:
                continue
            if not got:
                break
            data += got
            while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                length = int.from_bytes(data[:3], "big")
                kind, flags = data[3], data[4]
                sid = int.from_bytes(data[5:9], "big") & 0x7fffffff
                frame = data[9:9 + length]
                data = data[9 + length:]
                if kind == 8 and sid in window:
                    window[sid] += int.from_bytes(frame[:4], "big") & 0x7fffffff
                if sid == 1 and kind == 1 and status is None:
                    status = {0x88: 200, 0x8e: 500}.get(frame[0], "literal")
                if sid == 1 and kind == 0:
                    body += frame
                if sid == 1 and kind == 3:
                    code = int.from_bytes(frame[:4], "big")
                    s.close()
                    return "REFUSED_STREAM" if code == 7 else f"reset {code}"
                if sid == 1 and kind in (0, 1) and flags & 1:
                    s.close()
                    return status if status != 200 or b'"result"' in body else "no result"
        s.close()
        return "unanswered"
    except OSError as e:
        return type(e).__name__


def sent_ahead_attack(a, pep, port, before):
    """--attack sent-ahead: connections each send a governed call the upstream holds, then
    --sent bytes (150,000) of a next governed call pipelined behind it, and nothing more; beside
    them, 6 and 10 s in, innocent calls whose bodies have to wait for a second piece, and 2 s
    after the attackers close, one more."""
    ahead_bytes = a.sent or 150_000
    # Held past the attackers' close, and not much longer: a client that closes with its bytes
    # still unsent behind the server's shut window is seen only once its kernel gives up on
    # them (about 10 s on loopback), so the server's drain waits for its reply.
    hold_ms = int((a.seconds + 5) * 1000)
    held = governed_call_of(200)
    head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n" + "".join(
        f"{k}: {v}\r\n" for k, v in HEADERS.items())
    call = (head + f"x-hold-ms: {hold_ms}\r\ncontent-length: {len(held)}\r\n\r\n").encode() + held
    following = governed_call_of(2 * ahead_bytes)
    ahead = (declared_head(len(following)) + following)[:ahead_bytes]
    socks, lock, stop = [], threading.Lock(), threading.Event()
    samples = []

    def sampler():
        while not stop.is_set() and pep.poll() is None:
            samples.append(rss_kib(pep.pid))
            time.sleep(0.2)

    def opener(count):
        for _ in range(count):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(call + ahead)
                s.settimeout(None)  # blocking: answered() then looks without waiting
            except OSError:
                if pep.poll() is not None:
                    return
                continue
            with lock:
                socks.append(s)

    threading.Thread(target=sampler, daemon=True).start()
    t0 = time.monotonic()
    openers = [threading.Thread(target=opener, args=(a.connections // 16 + (i < a.connections % 16),))
               for i in range(16)]
    for t in openers:
        t.start()
    for t in openers:
        t.join()
    opened = time.monotonic() - t0
    t0 = time.monotonic()  # the innocents' times are counted from here
    stop.wait(1.0)
    rss_open = rss_kib(pep.pid)  # the attack's own, before any innocent call
    print(f"{len(socks)} of {a.connections} connections each sent a held call and "
          f"{ahead_bytes} bytes of a next one, in {opened:.1f} s "
          f"({len(socks) * (len(call) + ahead_bytes) / 1e6:.0f} MB)")

    outcomes = {}  # kind -> [outcome]
    slowest = {}  # kind -> seconds

    def innocent(kind, fn, *args):
        began = time.monotonic()
        got = fn(port, *args)
        with lock:
            outcomes.setdefault(kind, []).append(got)
            slowest[kind] = max(slowest.get(kind, 0.0), time.monotonic() - began)

    def probe(at):
        stop.wait(max(0.0, t0 + at - time.monotonic()))
        threads = ([threading.Thread(target=innocent, args=("200 KB in two pieces", h1_call_in_two,
                                                            200_000)) for _ in range(10)] +
                   [threading.Thread(target=innocent, args=("1.5 MB", h1_call_in_two, 1_500_000))
                    for _ in range(3)] +
                   [threading.Thread(target=innocent, args=("h2c 100 KB in two pieces",
                                                            h2_call_in_two, 100_000))
                    for _ in range(3)])
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    probe(6.0)
    probe(10.0)
    stop.wait(max(0.0, t0 + a.seconds - time.monotonic()))
    rss_held = rss_kib(pep.pid)
    answers = {}
    with lock:
        for s in socks:
            got = answered(s)
            answers[got or "none"] = answers.get(got or "none", 0) + 1
            s.close()
    print(f"attacking connections answered before they closed, {time.monotonic() - t0:.1f} s "
          "after the last opened: " + ", ".join(f"{k}: {v}" for k, v in sorted(answers.items())))
    closed_at = time.monotonic()
    time.sleep(2.0)
    after = h1_call_in_two(port, 200_000)
    # When not yet, how soon one is (within 10 s).
    again = after
    while again != 200 and time.monotonic() - closed_at < 12.0 and pep.poll() is None:
        time.sleep(0.25)
        again = h1_call_in_two(port, 200_000)
    since_close = time.monotonic() - closed_at
    stop.set()
    alive = pep.poll() is None
    peak = max(samples + [rss_held])
    mb = lambda kib: f"{kib / 1024:.0f} MB"
    print(f"RSS before: {mb(before)}; with the connections open, 1 s after the last: "
          f"{mb(rss_open)} ({(rss_open - before) / 1024:+.0f} MB, "
          f"{(rss_open - before) / max(1, len(socks)):.1f} KiB a connection); peak, with the "
          f"innocent calls: {mb(peak)} ({(peak - before) / 1024:+.0f} MB)")
    failed = []
    for kind, got in outcomes.items():
        ok = sum(1 for g in got if g == 200)
        others = {}
        for g in got:
            if g != 200:
                others[str(g)] = others.get(str(g), 0) + 1
        print(f"innocent {kind}: {ok} of {len(got)} relayed, the slowest in "
              f"{slowest[kind]:.2f} s" + (f" (others: {others})" if others else ""))
        if ok < len(got):
            failed.append(f"innocent {kind}: {ok} of {len(got)} relayed")
    print(f"200 KB in two pieces, 2 s after the attackers closed: {after}" +
          ("" if after == 200 else f"; relayed again {since_close:.1f} s after" if again == 200
           else f"; still {again} {since_close:.1f} s after"))
    if after != 200:
        failed.append(f"200 KB call 2 s after the attackers closed: {after}")
    if not alive:
        failed.append("the server died")
    if a.max_rss_growth_mb and (peak - before) / 1024 > a.max_rss_growth_mb:
        failed.append(f"resident size grew {(peak - before) / 1024:.0f} MB, past "
                      f"{a.max_rss_growth_mb:.0f} MB")
    if a.check:
        for f in failed:
            print("FAIL " + f)
        return 1 if failed else 0
    return 0


def attack(a, pep, port, body, before, audit_path, log_path):
    """A hostile flood beside two small clients; prints what it cost and what they saw."""
    stop = threading.Event()
    lock = threading.Lock()
    calls = [0]
    budget = [a.max_calls]
    samples = []  # (rss KiB, descriptors)
    small = {"governed tools/call": [], "ungoverned tools/list": []}
    small_failed = {k: 0 for k in small}
    first_failure = {}
    cpu_before = cpu_seconds(pep.pid)

    def fin_client():
        request = raw_call(body)
        while not stop.is_set():
            with lock:
                if budget[0] <= 0:
                    return
                budget[0] -= 1
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                s.close()
            except OSError:
                if pep.poll() is not None:
                    return
            with lock:
                calls[0] += 1

    nested = {}  # the costly calls' outcomes: relayed, fail-closed, another status, broken off
    bound_reached = []  # when the bound on calls (--max-calls) ended the costly clients

    def nested_client(payload):
        """Costly calls one after another on one keep-alive connection, each once the last is
        answered."""
        conn = None
        while not stop.is_set():
            with lock:
                if budget[0] <= 0:
                    if not bound_reached:
                        bound_reached.append(time.monotonic())
                    break
                budget[0] -= 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                status, data = post(conn, payload)
                how = ("relayed" if status == 200 and b'"result"' in data else
                       "fail-closed" if b"-32001" in data else str(status))
            except (OSError, http.client.HTTPException):
                how = "broken off"
                conn.close()
                conn = None
                if pep.poll() is not None:
                    return
            with lock:
                calls[0] += 1
                nested[how] = nested.get(how, 0) + 1
        if conn is not None:
            conn.close()

    def small_client(kind, payload):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                status, data = post(conn, payload)
                if status == 200 and b'"result"' in data:
                    small[kind].append(time.monotonic() - t0)
                else:
                    small_failed[kind] += 1
                    first_failure.setdefault(kind, f"{status} {data[:120]!r}")
            except (OSError, http.client.HTTPException) as e:
                small_failed[kind] += 1
                first_failure.setdefault(kind, repr(e))
                conn.close()
                if pep.poll() is not None:
                    return
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            time.sleep(0.01)
        conn.close()

    samples_end = [None]  # when the sampler saw the server gone

    def sampler():
        while not stop.is_set() and pep.poll() is None:
            samples.append((rss_kib(pep.pid), descriptors(pep.pid)))
            time.sleep(0.1)
        if pep.poll() is not None:
            samples_end[0] = time.monotonic()

    paced = a.attack in ("slow-bodies", "just-above")
    budget_attack = a.attack in ("declared-heads", "stalled-bodies")
    labels = {"200k": "large governed call, 200 KB, one a second",
              "1500k": "large governed call, 1.5 MB, one a second",
              "upload": "slow upload, 1.5 MB at 300 KB/s"}
    kinds = (["200k", "1500k", "upload"] if paced
             else ["200k", "upload"] if budget_attack or a.attack == "nested-calls" else ["200k"] if a.attack in ("unfinished-heads", "waiting-heads") else [])
    innocent = {labels[k]: [] for k in kinds}
    innocent_failed = {k: 0 for k in innocent}
    failures = {k: {} for k in innocent}  # how each innocent call failed: status or error

    def tally(kind, how):
        with lock:
            innocent_failed[kind] += 1
            failures[kind][how] = failures[kind].get(how, 0) + 1

    def record(kind, t0, status, data):
        """One innocent call's outcome: its time when answered, else its failure."""
        if 200 <= status < 300 and b'"result"' in data:
            with lock:
                innocent[kind].append(time.monotonic() - t0)
        else:
            tally(kind, str(status) + (" (no result)" if 200 <= status < 300 else ""))
            first_failure.setdefault(kind, f"{status} {data[:120]!r}")

    def failed(kind, error):
        """Counts an innocent call that broke off; false once the server has gone."""
        tally(kind, type(error).__name__)
        first_failure.setdefault(kind, repr(error))
        return pep.poll() is None

    def more(kind, bound):
        """Whether another innocent call of `kind` is due: within `bound` (0: no bound)."""
        with lock:
            done = len(innocent[kind]) + innocent_failed[kind]
        return not stop.is_set() and (bound == 0 or done < bound)

    def large_innocent(kind, size):
        payload = governed_call_of(size)
        while more(kind, a.innocent_calls):
            t0 = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                status, data = post(conn, payload)
                conn.close()
                record(kind, t0, status, data)
            except (OSError, http.client.HTTPException) as e:
                if not failed(kind, e):
                    return
            stop.wait(max(0.0, 1.0 - (time.monotonic() - t0)))

    def slow_uploader():
        kind = labels["upload"]
        payload = governed_call_of(1_500_000)
        piece = 30_000  # every 0.1 s
        while more(kind, a.uploads):
            t0 = time.monotonic()
            s = None
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(declared_head(len(payload)))
                try:
                    for at in range(0, len(payload), piece):
                        s.sendall(payload[at:at + piece])
                        time.sleep(max(0.0, t0 + (at + piece) / 300_000 - time.monotonic()))
                except OSError:
                    pass  # the server ended the upload: what it answered, if anything, tells why
                r = http.client.HTTPResponse(s)
                r.begin()
                data = r.read()
                s.close()
                record(kind, t0, r.status, data)
            except (OSError, http.client.HTTPException) as e:
                if s is not None:
                    s.close()
                if not failed(kind, e):
                    return
                if a.uploads == 0:
                    stop.wait(1.0)  # a refused upload is tried again a second later

    def innocents(delay):
        """The innocent clients' threads, each starting `delay` seconds after it is started."""
        def later(target, *args):
            def run():
                if not stop.wait(delay):
                    target(*args)
            return threading.Thread(target=run)
        made = []
        for _ in range(a.innocent_threads):
            made += [later(large_innocent, labels["200k"], 200_000)] if "200k" in kinds else []
            made += [later(large_innocent, labels["1500k"], 1_500_000)] if "1500k" in kinds else []
            made += [later(slow_uploader)] if "upload" in kinds else []
        return made

    attackers = []  # the attacking sockets; None once the server has ended one
    ended = {}  # how the server ended them: the status it answered, or "closed"

    def end_of(i):
        status = answered(attackers[i])
        if status is not None:
            attackers[i].close()
            attackers[i] = None
            with lock:
                ended[status] = ended.get(status, 0) + 1
        return status

    declared = a.declared if a.attack == "h1-unfinished" else DECLARED
    sent = min(declared - 1, a.sent or {"stalled-bodies": DECLARED - 64,
                                        "h1-unfinished": 65000}.get(a.attack, 1))
    opened = [0]
    unsent = {}  # what the kernel has not taken yet of an attacking connection's bytes

    def push(s, data):
        """Sends without waiting: what the socket cannot take now is sent at the next trickle."""
        data = unsent.pop(s, b"") + data
        try:
            n = s.send(data)
        except BlockingIOError:
            n = 0
        if n < len(data):
            unsent[s] = data[n:]

    first_bytes = (unfinished_head(a.head_bytes) if a.attack == "unfinished-heads"
                   else declared_head(declared) + b" " * sent)

    def open_attacker():
        """One more attacking connection, as a hostile client keeps its number up."""
        with lock:
            if opened[0] >= 5 * a.connections:  # a bound on the whole run
                return None
            opened[0] += 1
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setblocking(False)
            push(s, first_bytes)
            return s
        except OSError:
            return None

    def trickler():
        while not stop.wait(a.trickle):
            for i, s in enumerate(attackers):
                if s is not None and end_of(i) is None:
                    try:
                        push(s, b" " * a.trickle_bytes)
                    except OSError:
                        end_of(i)
                if attackers[i] is None and not stop.is_set() and not a.no_reopen:
                    attackers[i] = open_attacker()

    threads = [threading.Thread(target=small_client, args=("governed tools/call", SMALL)),
               threading.Thread(target=small_client,
                                args=("ungoverned tools/list", SMALL_UNGOVERNED)),
               threading.Thread(target=sampler)]
    if a.attack == "fin":
        threads += [threading.Thread(target=fin_client) for _ in range(a.clients)]
    if a.attack == "nested-calls":
        costly = nested_call()
        threads += [threading.Thread(target=nested_client, args=(costly,))
                    for _ in range(a.clients)]
    probed = []

    def probe():
        """Two small calls on new connections --probe-at seconds into the attack."""
        if stop.wait(a.probe_at):
            return
        rss = rss_kib(pep.pid) if pep.poll() is None else 0
        results = [("HTTP/1.1",) + h1_small_call(port), ("h2c",) + h2_small_call(port)]
        probed.append((rss, results))

    if a.probe_at > 0:
        threads.append(threading.Thread(target=probe))
    if budget_attack:
        # The attack is in place before the innocent clients start; a connection the server
        # ends is opened again at the next trickle.
        for _ in range(a.connections):
            attackers.append(open_attacker())
        time.sleep(a.innocent_delay)
        threads += innocents(0) + [threading.Thread(target=trickler)]
    else:
        threads += innocents(a.innocent_delay)
    t_start, wall_start = time.monotonic(), time.time()
    for t in threads:
        t.start()
    refused = 0
    paced_sent = 0
    if a.attack in ("h2-unfinished", "waiting-heads"):
        socks = []
        try:
            for _ in range(a.connections):
                if pep.poll() is not None:
                    break
                socks.append(h2_unfinished_connection(port, 128, a.h2_body_bytes)
                             if a.attack == "h2-unfinished"
                             else h2_waiting_heads_connection(port, 128))
                calls[0] += 128
        except OSError as e:
            print(f"opening the h2 connections stopped: {e}")
        time.sleep(a.seconds)
        refused = sum(h2_refused_streams(s) for s in socks)
        for s in socks:
            s.close()
    elif a.attack in ("h1-unfinished", "unfinished-heads"):
        # Opened at the rate they can be, by a few threads (each connect waits for the server's
        # accept), while the small clients and the probe run.
        def opener(share):
            for _ in range(share):
                if pep.poll() is not None or time.monotonic() - t_start > a.seconds:
                    break
                s = open_attacker()
                with lock:
                    attackers.append(s)
        openers = [threading.Thread(target=opener,
                                    args=(a.connections // 4 + (i < a.connections % 4),))
                   for i in range(4)]
        for t in openers:
            t.start()
        for t in openers:
            t.join()
        print(f"{sum(s is not None for s in attackers)} connections open after "
              f"{time.monotonic() - t_start:.1f} s")
        # What the sockets did not take at once goes as they take it.
        while time.monotonic() < t_start + a.seconds and pep.poll() is None:
            for s in [s for s in attackers if s is not None and s in unsent]:
                try:
                    push(s, b"")
                except OSError:
                    unsent.pop(s, None)
            time.sleep(0.25)
        print(f"bytes the sockets had not taken at the end: {sum(map(len, unsent.values()))}")
    elif paced:
        calls[0], paced_sent = run_paced_bodies(a, port, pep, governed_call_of(a.body_bytes, 1),
                                                ended, t_start + a.seconds)
    else:
        time.sleep(a.seconds)
    load_time = time.monotonic() - t_start
    stop.set()
    for t in threads:
        t.join()  # an innocent call in flight is let finish
    for i, s in enumerate(attackers):
        if s is not None and end_of(i) is None:
            s.close()
    unsent.clear()
    alive = pep.poll() is None
    after = []
    for _ in range(int(a.after)):
        if pep.poll() is not None:
            break
        time.sleep(1.0)
        after.append(rss_kib(pep.pid))
    alive_after = pep.poll() is None
    cpu = (cpu_seconds(pep.pid) if alive_after else float("nan")) - cpu_before
    audit = {}
    try:
        with open(audit_path) as f:
            for line in f:
                rec = json.loads(line)
                # The large calls carry id 1, the small governed ones id 2, the innocent large
                # ones id 4.
                kind = {"1": "large", "4": "innocent"}.get(rec.get("json_rpc_request_id"),
                                                           "small")
                key = f"{kind} {rec.get('decision', '?')}"
                audit[key] = audit.get(key, 0) + 1
    except (OSError, ValueError):
        pass

    mb = lambda kib: f"{kib / 1024:.0f} MB"
    h2_bodies = a.h2_connections * a.h2_streams
    what = {
        "fin": f"{a.clients} clients sending a {len(body)}-byte governed call and ending their side",
        "h2-unfinished":
            f"{a.connections} h2c connections x 128 streams x {a.h2_body_bytes} bytes unfinished",
        "h1-unfinished": f"{a.connections} HTTP/1.1 heads declaring {declared} bytes, with "
                         f"{sent} of them, held",
        "declared-heads": f"{a.connections} HTTP/1.1 heads declaring {DECLARED} bytes, with 1 byte "
                          f"of body, then 1 byte every {a.trickle:g} s",
        "stalled-bodies": f"{a.connections} HTTP/1.1 bodies of {sent} bytes of "
                          f"{DECLARED}, then {a.trickle_bytes} bytes every {a.trickle:g} s",
        "unfinished-heads": f"{a.connections} HTTP/1.1 request heads of {a.head_bytes} bytes, "
                            "never finished",
        "waiting-heads": f"{a.connections} h2c connections x 128 whole heads of about 51 KB "
                         "decoded, waiting for bodies",
        "nested-calls": f"{a.clients} keep-alive clients of {len(nested_call())}-byte governed "
                        "calls of 100-deep nested arrays, one after another",
    }.get(a.attack) or (
        f"{a.connections} HTTP/1.1 and {a.h2_connections} h2c x {a.h2_streams} governed bodies "
        f"of {a.body_bytes} bytes" + (f", the first with {a.sent} at once" if a.sent else "")
        + f", {a.rate:.0f} B/s each "
        f"({a.rate * 5 / 1024:.1f} KiB in 5 s)"
        + (f", over h2c {a.h2_rate:.0f} B/s ({a.h2_rate * 5 / 1024:.1f} KiB in 5 s)"
           if a.h2_rate != a.rate else "") + ", every ended one opened again")
    print(f"attack {a.attack}: {what}, for {load_time:.1f} s"
          + (f", under a {a.as_limit_mb} MB address-space limit" if a.as_limit_mb else ""))
    if budget_attack or a.attack in ("h1-unfinished", "unfinished-heads"):
        calls[0] = opened[0]
        budget_attack = True  # the server's ends of the attacking connections are printed
    print(f"calls, streams or connections sent: {calls[0]}" +
          (f" ({refused} streams refused)" if a.attack in ("h2-unfinished", "waiting-heads")
           else "") +
          (" (ended by the server: " + (", ".join(f"{n} {k}" for k, n in sorted(ended.items()))
                                           or "none") + ")" if budget_attack or paced else ""))
    if a.attack == "nested-calls":
        print("costly calls: " + (", ".join(f"{n} {k}" for k, n in sorted(nested.items()))
                                  or "none")
              + (f"; the bound of {a.max_calls} calls ended them "
                 f"{bound_reached[0] - t_start:.1f} s into the attack" if bound_reached else ""))
    if paced:
        paced_rate = (a.connections * a.rate + h2_bodies * a.h2_rate) / 1e6
        print(f"attacking bytes the sockets took: {paced_sent / 1e6:.0f} MB, "
              f"{paced_sent / 1e6 / max(load_time, 1e-9):.1f} MB/s "
              f"(the paced rate alone: {paced_rate:.1f} MB/s)")
    died_at = samples_end[0]
    died = ""
    if not alive_after:
        code = pep.returncode
        how = (f"signal {-code} ({signal.Signals(-code).name})" if code < 0 else f"exit {code}")
        died = f"({how}) " + (f"{died_at - t_start:.1f} s into the attack" if died_at
                              else "after the attack")
    print("enforcement point: " + (f"DIED {died}" if died else "alive"))
    peak_rss = max([r for r, _ in samples] + after + [0])
    print(f"RSS before: {mb(before)}; peak: {mb(peak_rss)} ({(peak_rss - before) / 1024:+.0f} MB); "
          f"{a.after:g} s after the attack: "
          + (mb(after[-1]) if after and len(after) == int(a.after) else "-")
          + f"; descriptors peak: {max([d for _, d in samples] + [0])}")
    for rss, results in probed:
        print(f"at {a.probe_at:g} s into the attack (RSS {mb(rss)}): " + "; ".join(
            f"small governed call over {proto}: {status} in {took * 1000:.1f} ms"
            for proto, status, took in results))
    print(f"CPU seconds during the attack and the {a.after:g} s after: {cpu:.1f}")
    print("audit records: " + (", ".join(f"{k} {v}" for k, v in sorted(audit.items()))
                               or "none"))
    print_log(log_path, wall_start, last_lines=0 if alive_after else 5)
    seen = [(f"small {k}", v, small_failed[k], k, "small") for k, v in small.items()]
    seen += [(f"innocent {labels[k]}", innocent[labels[k]], innocent_failed[labels[k]],
              labels[k], k) for k in kinds]
    for label, lat, failed, kind, _ in seen:
        line = f"{label}: {len(lat)} answered, {failed} not"
        if lat or failed:
            line += f" ({100 * len(lat) / (len(lat) + failed):.1f}% answered)"
        if failures.get(kind):
            line += " (" + ", ".join(f"{n} {how}" for how, n in sorted(failures[kind].items())) + ")"
        if lat:
            line += (f", p50 {statistics.median(lat) * 1000:.1f} ms, "
                     f"p99 {percentile(lat, 0.99) * 1000:.1f} ms, "
                     f"max {max(lat) * 1000:.1f} ms")
        if kind in first_failure:
            line += f"; first failure: {first_failure[kind]}"
        print(line)
    if not a.check:
        return 0
    verdicts = [(alive_after, f"the enforcement point died {died}" if died else
                 "the enforcement point lived")]
    bounds = {"small": a.min_small, "200k": a.min_200k, "1500k": a.min_1500k,
              "upload": a.min_upload}
    for label, lat, failed, _, key in seen:
        share = len(lat) / (len(lat) + failed) if lat or failed else 0.0
        verdicts.append((share >= bounds[key] and len(lat) + failed > 0,
                         f"{label}: {len(lat)} of {len(lat) + failed} answered "
                         f"({100 * share:.1f}%; at least {100 * bounds[key]:g}% wanted)"))
    if a.attack == "nested-calls":
        medians = [(lat, f"{label} median", a.max_small_p50_ms if key == "small"
                    else a.max_200k_p50_ms) for label, lat, _, _, key in seen
                   if key == "small" or (key == "200k" and a.min_200k > 0)]
        for lat, what, bound in medians:
            p50 = statistics.median(lat) * 1000 if lat else float("inf")
            verdicts.append((p50 <= bound, f"{what}: {p50:.1f} ms (at most {bound:g} ms wanted)"))
        for label, lat, _, _, key in seen:
            if key == "small":
                worst = max(lat) * 1000 if lat else float("inf")
                verdicts.append((worst <= a.max_small_ms, f"{label} worst: {worst:.1f} ms "
                                 f"(at most {a.max_small_ms:g} ms wanted)"))
    if a.max_rss_growth_mb > 0:
        growth = (peak_rss - before) / 1024
        verdicts.append((growth <= a.max_rss_growth_mb,
                         f"resident size grew by {growth:.0f} MB at its peak (at most "
                         f"{a.max_rss_growth_mb:g} MB wanted)"))
    for ok, text in verdicts:
        print(("check passed: " if ok else f"FAIL {a.attack}: ") + text)
    return 0 if all(ok for ok, _ in verdicts) else 1

if __name__ == "__main__":
    sys.exit(main())
