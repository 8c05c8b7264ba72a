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
--innocent-calls and --uploads bound the innocent large calls and slow uploads (0: for the whole
run); the innocent failures are counted by status.
--as-limit-mb runs the enforcement point under that address-space limit (ulimit -v), so that a
build without bounds fails alone rather than taking the machine's memory; --build points at any
build directory with pep/pep_bench_server and python/, such as one of an older commit.

  bench/large_body_stress.py [--build build] [--clients 64] [--seconds 20] [--settle 60]
                             [--keys 70000] [--max-calls 4000]
                             [--attack keep-alive|fin|h2-unfinished|declared-heads|
                                       stalled-bodies] [--connections 100] [--trickle 1]
                             [--as-limit-mb N] [--probe-at S] [--h2-body-bytes B]
                             [--declared B] [--sent B] [--trickle-bytes B]
                             [--innocent-calls N] [--uploads N]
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
"""
import argparse
import http.client
import json
import os
import resource
import shutil
import struct
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HEADERS = {
    "content-type": "application/json",
    "accept": "application/json, text/event-stream",
    "mcp-protocol-version": "2026-07-28",
    "mcp-method": "tools/call",
    "mcp-name": "echo",
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def wait_listening(port, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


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


def governed_call_of(size):
    """A governed call of about `size` bytes whose argument is one long string."""
    prefix = '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"text":"'
    suffix = '"}}}'
    return (prefix + "t" * max(0, size - len(prefix) - len(suffix)) + suffix).encode()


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
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--settle", type=float, default=60)
    ap.add_argument("--keys", type=int, default=70000)
    ap.add_argument("--max-calls", type=int, default=4000, help="bound on large calls in all")
    ap.add_argument("--attack", choices=["keep-alive", "fin", "h2-unfinished", "h1-unfinished",
                                         "declared-heads", "stalled-bodies"],
                    default="keep-alive")
    ap.add_argument("--trickle", type=float, default=1.0,
                    help="seconds between the bytes an attacking body trickles")
    ap.add_argument("--connections", type=int, default=100)
    ap.add_argument("--as-limit-mb", type=int, default=0)
    ap.add_argument("--probe-at", type=float, default=0,
                    help="seconds into the attack of the two timed small calls (0: none)")
    ap.add_argument("--h2-body-bytes", type=int, default=64000)
    ap.add_argument("--declared", type=int, default=65536,
                    help="h1-unfinished: the content-length each head declares")
    ap.add_argument("--sent", type=int, default=0,
                    help="body bytes an attacking HTTP/1.1 connection sends at once")
    ap.add_argument("--trickle-bytes", type=int, default=1)
    ap.add_argument("--innocent-calls", type=int, default=0)
    ap.add_argument("--uploads", type=int, default=0)
    ap.add_argument("--innocent-delay", type=float, default=1.0,
                    help="seconds between the attack and the innocent large clients' start: "
                         "past the stall window (5 s) they meet the attack's steady state")
    ap.add_argument("--no-reopen", action="store_true",
                    help="an attacking connection the server ends stays closed (the attacker "
                         "pays for its bodies once)")
    a = ap.parse_args()
    a.clients = max(1, min(a.clients, 256))
    a.connections = max(1, min(a.connections, 20000 if a.attack == "h1-unfinished" else 400))
    a.h2_body_bytes = max(0, min(a.h2_body_bytes, 65535))
    a.declared = max(1, min(a.declared, DECLARED))
    a.trickle_bytes = max(1, min(a.trickle_bytes, 65536))
    a.probe_at = max(0.0, min(a.probe_at, 300.0))
    a.innocent_calls = max(0, min(a.innocent_calls, 10000))
    a.uploads = max(0, min(a.uploads, 1000))
    a.seconds = max(1.0, min(a.seconds, 300.0))
    a.trickle = max(0.1, min(a.trickle, 60.0))
    a.settle = max(0.0, min(a.settle, 300.0))

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.join(root, a.build) if not os.path.isabs(a.build) else a.build
    work = tempfile.mkdtemp(prefix="qv_large_body_")
    up_port, pep_port = free_port(), free_port()
    procs = []
    try:
        procs.append(subprocess.Popen(
            [os.path.join(build, "pep", "pep_bench_server"), "--upstream-only",
             f"127.0.0.1:{up_port}"]))
        policies = [os.path.join(root, "examples", "policies", p)
                    for p in sorted(os.listdir(os.path.join(root, "examples", "policies")))]
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
        limit = a.as_limit_mb * 1024 * 1024

        def bounded():
            if limit:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        pep = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], 'bench', "
             "policy_files=sys.argv[4:], audit_path=sys.argv[3])",
             f"127.0.0.1:{pep_port}", f"http://127.0.0.1:{up_port}/mcp",
             os.path.join(work, "audit.jsonl")] + policies,
            env=env, stdout=subprocess.DEVNULL, preexec_fn=bounded)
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
        if a.attack != "keep-alive":
            return attack(a, pep, pep_port, body, before, os.path.join(work, "audit.jsonl"))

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
        shutil.rmtree(work, ignore_errors=True)


def attack(a, pep, port, body, before, audit_path):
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

    def sampler():
        while not stop.is_set() and pep.poll() is None:
            samples.append((rss_kib(pep.pid), descriptors(pep.pid)))
            time.sleep(0.1)

    budget_attack = a.attack in ("declared-heads", "stalled-bodies")
    innocent = {"large governed call, 200 KB, one a second": [],
                "slow upload, 1.5 MB at 300 KB/s": []}
    innocent_failed = {k: 0 for k in innocent}
    failures = {k: {} for k in innocent}  # how each innocent call failed: status or error

    def tally(kind, how):
        innocent_failed[kind] += 1
        failures[kind][how] = failures[kind].get(how, 0) + 1

    def record(kind, t0, status, data):
        """One innocent call's outcome: its time when answered, else its failure."""
        if 200 <= status < 300 and b'"result"' in data:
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
        done = len(innocent[kind]) + innocent_failed[kind]
        return not stop.is_set() and (bound == 0 or done < bound)

    def large_innocent():
        kind = "large governed call, 200 KB, one a second"
        payload = governed_call_of(200_000)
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
        kind = "slow upload, 1.5 MB at 300 KB/s"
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

    attackers = []  # the attacking sockets; None once the server has ended one
    ended = {}  # how the server ended them: the status it answered, or "closed"

    def answered(s):
        """The status the server answered an attacking connection with, if it has."""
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

    def open_attacker():
        """One more attacking connection, as a hostile client keeps its number up."""
        if opened[0] >= 5 * a.connections:  # a bound on the whole run
            return None
        opened[0] += 1
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setblocking(False)
            push(s, declared_head(declared) + b" " * sent)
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
        threads += [threading.Thread(target=large_innocent), threading.Thread(target=slow_uploader),
                    threading.Thread(target=trickler)]
    for t in threads:
        t.start()
    refused = 0
    t_start = time.monotonic()
    if a.attack == "h2-unfinished":
        socks = []
        try:
            for _ in range(a.connections):
                if pep.poll() is not None:
                    break
                socks.append(h2_unfinished_connection(port, 128, a.h2_body_bytes))
                calls[0] += 128
        except OSError as e:
            print(f"opening the h2 connections stopped: {e}")
        time.sleep(a.seconds)
        refused = sum(h2_refused_streams(s) for s in socks)
        for s in socks:
            s.close()
    elif a.attack == "h1-unfinished":
        # Opened at the rate they can be, while the small clients and the probe run.
        for _ in range(a.connections):
            if pep.poll() is not None or time.monotonic() - t_start > a.seconds:
                break
            attackers.append(open_attacker())
        print(f"{sum(s is not None for s in attackers)} connections open after "
              f"{time.monotonic() - t_start:.1f} s")
        time.sleep(max(0.0, t_start + a.seconds - time.monotonic()))
    else:
        time.sleep(a.seconds)
    stop.set()
    for t in threads:
        t.join()
    for i, s in enumerate(attackers):
        if s is not None and end_of(i) is None:
            s.close()
    unsent.clear()
    load_time = time.monotonic() - t_start
    alive = pep.poll() is None
    after = []
    for _ in range(10):
        if not alive:
            break
        time.sleep(1.0)
        after.append(rss_kib(pep.pid))
    cpu = (cpu_seconds(pep.pid) if alive else float("nan")) - cpu_before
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
    except OSError:
        pass

    mb = lambda kib: f"{kib / 1024:.0f} MB"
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
    }[a.attack]
    print(f"attack {a.attack}: {what}, for {load_time:.1f} s"
          + (f", under a {a.as_limit_mb} MB address-space limit" if a.as_limit_mb else ""))
    if budget_attack or a.attack == "h1-unfinished":
        calls[0] = opened[0]
        budget_attack = True  # the server's ends of the attacking connections are printed
    print(f"calls, streams or connections sent: {calls[0]}" +
          (f" ({refused} streams refused)" if a.attack == "h2-unfinished" else "") +
          (" (ended by the server: " + (", ".join(f"{n} {k}" for k, n in sorted(ended.items()))
                                           or "none") + ")" if budget_attack else ""))
    print("enforcement point: " + ("alive" if alive else f"DIED (exit {pep.returncode})"))
    peak_rss = max([r for r, _ in samples] + after + [0])
    print(f"RSS before: {mb(before)}; peak: {mb(peak_rss)}; 10 s after the attack: "
          + (mb(after[-1]) if len(after) == 10 else "-")
          + f"; descriptors peak: {max([d for _, d in samples] + [0])}")
    for rss, results in probed:
        print(f"at {a.probe_at:g} s into the attack (RSS {mb(rss)}): " + "; ".join(
            f"small governed call over {proto}: {status} in {took * 1000:.1f} ms"
            for proto, status, took in results))
    print(f"CPU seconds during the attack and the 10 s after: {cpu:.1f}")
    print("audit records: " + (", ".join(f"{k} {v}" for k, v in sorted(audit.items()))
                               or "none"))
    seen = [(f"small {k}", v, small_failed[k], k) for k, v in small.items()]
    if a.attack in ("declared-heads", "stalled-bodies"):
        seen += [(f"innocent {k}", v, innocent_failed[k], k) for k, v in innocent.items()]
    for label, lat, failed, kind in seen:
        line = f"{label}: {len(lat)} answered, {failed} not"
        if failures.get(kind):
            line += " (" + ", ".join(f"{n} {how}" for how, n in sorted(failures[kind].items())) + ")"
        if lat:
            line += (f", p50 {statistics.median(lat) * 1000:.1f} ms, "
                     f"p99 {percentile(lat, 0.99) * 1000:.1f} ms, "
                     f"max {max(lat) * 1000:.1f} ms")
        if kind in first_failure:
            line += f"; first failure: {first_failure[kind]}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
