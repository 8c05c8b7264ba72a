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

  bench/large_body_stress.py [--build build] [--clients 64] [--seconds 20] [--settle 60]
                             [--keys 70000] [--max-calls 4000]
"""
import argparse
import http.client
import json
import os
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
    a = ap.parse_args()
    a.clients = max(1, min(a.clients, 256))
    a.seconds = max(1.0, min(a.seconds, 300.0))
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
        pep = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], 'bench', "
             "policy_files=sys.argv[4:], audit_path=sys.argv[3])",
             f"127.0.0.1:{pep_port}", f"http://127.0.0.1:{up_port}/mcp",
             os.path.join(work, "audit.jsonl")] + policies,
            env=env, stdout=subprocess.DEVNULL)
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


if __name__ == "__main__":
    sys.exit(main())
