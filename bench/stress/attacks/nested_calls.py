"""nested-calls: --clients (10) keep-alive HTTP/1.1 clients each send 1.99 MB governed calls whose
arguments are 100-deep nested arrays ([[[...1...]]] 9,851 times), the next only once the last is
answered, for --seconds (20), beside 200 KB governed calls and 1.5 MB uploads at 300 KB/s from
--innocent-delay (1 s) on. Such a call costs the engine seconds and its parsed tree many times its
body: it prints the large calls' outcomes, and --check also judges the 200 KB calls' median
(--max-200k-p50-ms; only while their share is judged, --min-200k above 0) and the small calls'
median and worst (--max-small-p50-ms, --max-small-ms)."""
import http.client
import statistics
import threading
import time

from stress.flood import FloodAttack
from stress.wire import nested_call, post


class NestedCalls(FloodAttack):
    name = "nested-calls"
    kinds = ("200k", "upload")
    clients = 10

    def threads(self, flood):
        self.outcomes = {}  # relayed, fail-closed, another status, broken off
        self.bound_reached = None  # when --max-calls ended the clients
        costly = nested_call()
        return [threading.Thread(target=self.client, args=(flood, costly))
                for _ in range(flood.a.clients)]

    def client(self, flood, payload):
        """Costly calls one after another on one keep-alive connection, each once the last is
        answered."""
        conn = None
        while not flood.stop.is_set():
            if not flood.take():
                with flood.lock:
                    self.bound_reached = self.bound_reached or time.monotonic()
                break
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", flood.port, timeout=60)
                status, data = post(conn, payload)
                how = ("relayed" if status == 200 and b'"result"' in data else
                       "fail-closed" if b"-32001" in data else str(status))
            except (OSError, http.client.HTTPException):
                how = "broken off"
                conn.close()
                conn = None
                if flood.pep.poll() is not None:
                    return
            with flood.lock:
                flood.calls += 1
                self.outcomes[how] = self.outcomes.get(how, 0) + 1
        if conn is not None:
            conn.close()

    def what(self, a, flood):
        return (f"{a.clients} keep-alive clients of {len(nested_call())}-byte governed calls of "
                "100-deep nested arrays, one after another")

    def report(self, flood):
        print("costly calls: " + (", ".join(f"{n} {k}" for k, n in sorted(self.outcomes.items()))
                                  or "none")
              + (f"; the bound of {flood.a.max_calls} calls ended them "
                 f"{self.bound_reached - flood.t_start:.1f} s into the attack"
                 if self.bound_reached else ""))

    def verdicts(self, flood):
        a, out = flood.a, []
        seen = flood.innocents.seen()
        for label, lat, _, _, key in seen:
            if key == "small" or (key == "200k" and a.min_200k > 0):
                bound = a.max_small_p50_ms if key == "small" else a.max_200k_p50_ms
                p50 = statistics.median(lat) * 1000 if lat else float("inf")
                out.append((p50 <= bound,
                            f"{label} median: {p50:.1f} ms (at most {bound:g} ms wanted)"))
        for label, lat, _, _, key in seen:
            if key == "small":
                worst = max(lat) * 1000 if lat else float("inf")
                out.append((worst <= a.max_small_ms, f"{label} worst: {worst:.1f} ms "
                            f"(at most {a.max_small_ms:g} ms wanted)"))
        return out
