"""keep-alive (no --attack): for --seconds, --clients keep-alive HTTP/1.1 clients each send
tools/call requests whose arguments object holds --keys members, beside the two small clients;
the load ends the way a flood of clients that give up ends: every large client drops its
connection with its call still in flight, and one small governed call is timed right after. The
resident size is watched for --settle seconds after."""
import http.client
import socket
import statistics
import threading
import time

from stress.flood import Attack
from stress.innocents import SMALL_KINDS
from stress.serve import Sampler, rss_kib
from stress.wire import SMALL, keep_calling, large_body, post


class KeepAlive(Attack):
    name = "keep-alive"
    log = False

    def run(self, a, srv):
        pep, port, before = srv.pep, srv.port, srv.before
        body = large_body(a.keys)
        stop, lock = threading.Event(), threading.Lock()
        counts = {"calls": 0, "relayed": 0, "refused": 0, "failed": 0}
        budget = [a.max_calls]
        small_lat = {kind: [] for kind in SMALL_KINDS}
        large_conns = []

        def take():
            with lock:
                if stop.is_set() or budget[0] <= 0:
                    return False
                budget[0] -= 1
                return True

        def count(key):
            with lock:
                counts["calls"] += 1
                counts[key] += 1

        def small_client(kind, body):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    post(conn, body)
                    small_lat[kind].append(time.monotonic() - t0)
                except (OSError, http.client.HTTPException):
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                time.sleep(0.01)
            conn.close()

        threads = [threading.Thread(target=keep_calling,
                                    args=(port, body, take, count, large_conns, stop))
                   for _ in range(a.clients)]
        threads += [threading.Thread(target=small_client, args=item)
                    for item in SMALL_KINDS.items()]
        sampler = Sampler(pep).start()
        t_start = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(a.seconds)
        stop.set()
        sampler.stop()
        # The large clients give up: their connections go with their calls in flight.
        with lock:
            for conn in large_conns:
                if conn.sock is not None:
                    try:
                        conn.sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        after_conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        t0 = time.monotonic()
        status, _ = post(after_conn, SMALL)
        first_after = time.monotonic() - t0
        after_conn.close()
        for t in threads:
            t.join()
        load_time = time.monotonic() - t_start
        after_load = rss_kib(pep.pid)
        peak = sampler.peak(after_load)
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
        print(f"large calls: {counts['calls']} ({counts['relayed']} relayed, "
              f"{counts['refused']} refused, {counts['failed']} failed)")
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
