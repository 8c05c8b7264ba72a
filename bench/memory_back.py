#!/usr/bin/env python3
"""Whether the memory of large governed calls goes back to the system once they end (not a test).

Each case runs against a fresh enforcement point started as bench/large_body_stress.py starts it
(a trivial upstream, quorvane_mcp.serve with the example policies, 127.0.0.1 only), and prints
its resident size (VmRSS) before the load, at its peak during it, and every 5 s for --after
seconds (15) once the load has ended with no traffic at all, and the CPU the server spent a
call during the load:
  ints     --clients (50) keep-alive HTTP/1.1 clients send, one call after the other for
           --seconds (10), 1.98 MB governed calls whose arguments hold an array of 989,000
           one-digit integers;
  objects  the same with an array of 660,000 empty objects;
  keys     16 clients at once each send three 1.05 MB governed calls of 70,000 keys, one after
           the other.
Every loop is bounded: --max-calls (4,000) large calls a case in all, 60 s a call. The server
inherits the environment: GLIBC_TUNABLES with the allocator's mmap or trim threshold replaces the
thresholds the server fixes as it starts.

  bench/memory_back.py [--build build] [--cases ints,objects,keys] [--clients 50]
                       [--seconds 10] [--after 15] [--max-calls 4000]
"""
import argparse
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from bench_net import free_port, stop_server, wait_listening
from large_body_stress import SMALL, cpu_seconds, post, rss_kib


def call(arguments):
    return ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",'
            '"arguments":{' + arguments + '}}}').encode()


def ints_call():
    return call('"a":[' + ",".join(str(i % 10) for i in range(989_000)) + "]")


def objects_call():
    return call('"a":[' + ",".join(["{}"] * 660_000) + "]")


def keys_call():
    # 15 bytes a member: "k0000000":"v",
    return call(",".join(f'"k{i:07d}":"v"' for i in range(70_000)))


CASES = {
    # name: (body, clients, calls per client or None for --seconds of them)
    "ints": (ints_call, None, None),
    "objects": (objects_call, None, None),
    "keys": (keys_call, 16, 3),
}


def start(build, root, work):
    up_port, pep_port = free_port(), free_port()
    upstream = subprocess.Popen([os.path.join(build, "pep", "pep_bench_server"),
                                 "--upstream-only", f"127.0.0.1:{up_port}"])
    policies = [os.path.join(root, "examples", "policies", p)
                for p in sorted(os.listdir(os.path.join(root, "examples", "policies")))]
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    env.setdefault("QV_LOG", "warn")
    pep = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], 'bench', "
         "policy_files=sys.argv[4:], audit_path=sys.argv[3])",
         f"127.0.0.1:{pep_port}", f"http://127.0.0.1:{up_port}/mcp",
         os.path.join(work, "audit.jsonl")] + policies,
        env=env, stdout=subprocess.DEVNULL)
    if not (wait_listening(up_port) and wait_listening(pep_port)):
        for p in (pep, upstream):
            stop_server(p)
        raise RuntimeError("servers did not start")
    return upstream, pep, pep_port


def run_case(a, name, build, root):
    make_body, clients, per_client = CASES[name]
    clients = clients or a.clients
    body = make_body()
    work = tempfile.mkdtemp(prefix="qv_memory_back_")
    upstream, pep, port = start(build, root, work)
    try:
        warm = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for _ in range(20):
            post(warm, SMALL)
        warm.close()
        time.sleep(1.0)
        before = rss_kib(pep.pid)
        lock = threading.Lock()
        counts = {"relayed": 0, "refused": 0, "failed": 0}
        budget = [a.max_calls]
        stop = threading.Event()
        end = time.monotonic() + a.seconds

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            made = 0
            while not stop.is_set() and (made < per_client if per_client
                                         else time.monotonic() < end):
                with lock:
                    if budget[0] <= 0:
                        break
                    budget[0] -= 1
                made += 1
                try:
                    status, data = post(conn, body)
                    key = "relayed" if status == 200 and b'"result"' in data else "refused"
                except (OSError, http.client.HTTPException):
                    key = "failed"
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                with lock:
                    counts[key] += 1
            conn.close()

        samples = []

        def sampler():
            while not stop.is_set():
                samples.append(rss_kib(pep.pid))
                time.sleep(0.1)

        threads = [threading.Thread(target=client) for _ in range(clients)]
        watch = threading.Thread(target=sampler)
        cpu0 = cpu_seconds(pep.pid)
        t0 = time.monotonic()
        watch.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=max(1.0, end + 120 - time.monotonic()))
        stop.set()
        watch.join()
        load = time.monotonic() - t0
        cpu = cpu_seconds(pep.pid) - cpu0
        ended = rss_kib(pep.pid)
        peak = max(samples + [ended])
        after = []
        for _ in range(int(a.after // 5)):
            time.sleep(5.0)
            after.append(rss_kib(pep.pid))
        alive = pep.poll() is None
        mb = lambda kib: f"{kib / 1024:.0f}"
        print(f"{name}: body {len(body)} bytes, {clients} clients, {load:.1f} s; "
              f"calls {counts['relayed']} relayed, {counts['refused']} refused, "
              f"{counts['failed']} failed; CPU {cpu:.1f} s, "
              f"{cpu * 1000 / max(1, sum(counts.values())):.1f} ms a call"
              f"{'' if alive else '; SERVER DIED'}")
        print(f"  RSS MB: before {mb(before)}, peak {mb(peak)} ({(peak - before) / 1024:+.0f}), "
              f"at the end {mb(ended)}, every 5 s after: " + " ".join(mb(v) for v in after) +
              (f" ({(after[-1] - before) / 1024:+.0f} after {5 * len(after)} s)" if after else ""),
              flush=True)
        return alive
    finally:
        for p in (pep, upstream):
            stop_server(p)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("QV_BUILD_DIR", "build"))
    ap.add_argument("--cases", default="ints,objects,keys")
    ap.add_argument("--clients", type=int, default=50, help="ints, objects: the clients")
    ap.add_argument("--seconds", type=float, default=10, help="ints, objects: the load's length")
    ap.add_argument("--after", type=float, default=15, help="seconds watched after the load")
    ap.add_argument("--max-calls", type=int, default=4000, help="bound on large calls a case")
    a = ap.parse_args()
    a.clients = max(1, min(a.clients, 256))
    a.seconds = max(1.0, min(a.seconds, 120.0))
    a.after = max(5.0, min(a.after, 120.0))
    a.max_calls = max(1, min(a.max_calls, 20000))
    cases = [c for c in a.cases.split(",") if c]
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        ap.error(f"unknown cases: {','.join(unknown)} (known: {','.join(CASES)})")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = a.build if os.path.isabs(a.build) else os.path.join(root, a.build)
    ok = True
    for name in cases:
        ok = run_case(a, name, build, root) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
