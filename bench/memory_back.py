#!/usr/bin/env python3
"""Whether the memory of large governed calls goes back to the system once they end (not a test).

Each case runs against a fresh enforcement point started by the attacks' harness (bench/stress:
a trivial upstream, quorvane_mcp.serve with the example policies, 127.0.0.1 only), and prints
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
import os
import sys
import threading
import time

from stress.serve import Sampler, Servers, build_dir, cpu_seconds, rss_kib
from stress.wire import keep_calling, tools_call


def ints_call():
    return tools_call(1, '"a":[' + ",".join(str(i % 10) for i in range(989_000)) + "]")


def objects_call():
    return tools_call(1, '"a":[' + ",".join(["{}"] * 660_000) + "]")


def keys_call():
    # 15 bytes a member: "k0000000":"v",
    return tools_call(1, ",".join(f'"k{i:07d}":"v"' for i in range(70_000)))


CASES = {
    # name: (body, clients, calls per client or None for --seconds of them)
    "ints": (ints_call, None, None),
    "objects": (objects_call, None, None),
    "keys": (keys_call, 16, 3),
}


def run_case(a, name, build):
    make_body, clients, per_client = CASES[name]
    clients = clients or a.clients
    body = make_body()
    with Servers(build, "qv_memory_back_", log=False) as srv:
        pep = srv.pep
        before = srv.warm()
        lock = threading.Lock()
        counts = {"relayed": 0, "refused": 0, "failed": 0}
        budget = [a.max_calls]
        end = time.monotonic() + a.seconds

        def client():
            made = [0]

            def take():
                with lock:
                    if budget[0] <= 0 or not (made[0] < per_client if per_client
                                              else time.monotonic() < end):
                        return False
                    budget[0] -= 1
                    made[0] += 1
                    return True

            def count(key):
                with lock:
                    counts[key] += 1
            keep_calling(srv.port, body, take, count)

        threads = [threading.Thread(target=client) for _ in range(clients)]
        cpu0 = cpu_seconds(pep.pid)
        t0 = time.monotonic()
        sampler = Sampler(pep).start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=max(1.0, end + 120 - time.monotonic()))
        sampler.stop()
        load = time.monotonic() - t0
        cpu = cpu_seconds(pep.pid) - cpu0
        ended = rss_kib(pep.pid)
        peak = sampler.peak(ended)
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
    ok = True
    for name in cases:
        ok = run_case(a, name, build_dir(a.build)) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
