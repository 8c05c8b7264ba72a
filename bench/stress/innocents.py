"""The clients beside a flood: two small ones (a governed tools/call and an ungoverned
tools/list, one call after another) and the innocent large ones of the kinds an attack names
("200k", "1500k", "upload"); what each got, as lines and as shares judged against the bounds."""
import http.client
import statistics
import threading
import time

from stress.verdicts import percentile
from stress.wire import SMALL, SMALL_UNGOVERNED, governed_call_of, post, upload

LABELS = {"200k": "large governed call, 200 KB, one a second",
          "1500k": "large governed call, 1.5 MB, one a second",
          "upload": "slow upload, 1.5 MB at 300 KB/s"}
SMALL_KINDS = {"governed tools/call": SMALL, "ungoverned tools/list": SMALL_UNGOVERNED}


class Innocents:
    """Counts each kind's answered calls (their latencies) and failures (by status or error), and
    the first failure's words."""

    def __init__(self, a, pep, port, stop, kinds):
        self.a, self.pep, self.port, self.stop, self.kinds = a, pep, port, stop, kinds
        self.lock = threading.Lock()
        self.small = {k: [] for k in SMALL_KINDS}
        self.small_failed = {k: 0 for k in SMALL_KINDS}
        self.first_failure = {}
        self.innocent = {LABELS[k]: [] for k in kinds}
        self.innocent_failed = {k: 0 for k in self.innocent}
        self.failures = {k: {} for k in self.innocent}  # how each failed: status or error

    def small_clients(self):
        return [threading.Thread(target=self.small_client, args=(kind, payload))
                for kind, payload in SMALL_KINDS.items()]

    def small_client(self, kind, payload):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                status, data = post(conn, payload)
                if status == 200 and b'"result"' in data:
                    self.small[kind].append(time.monotonic() - t0)
                else:
                    self.small_failed[kind] += 1
                    self.first_failure.setdefault(kind, f"{status} {data[:120]!r}")
            except (OSError, http.client.HTTPException) as e:
                self.small_failed[kind] += 1
                self.first_failure.setdefault(kind, repr(e))
                conn.close()
                if self.pep.poll() is not None:
                    return
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            time.sleep(0.01)
        conn.close()

    def tally(self, kind, how):
        with self.lock:
            self.innocent_failed[kind] += 1
            self.failures[kind][how] = self.failures[kind].get(how, 0) + 1

    def record(self, kind, t0, status, data):
        """One innocent call's outcome: its time when answered, else its failure."""
        if 200 <= status < 300 and b'"result"' in data:
            with self.lock:
                self.innocent[kind].append(time.monotonic() - t0)
        else:
            self.tally(kind, str(status) + (" (no result)" if 200 <= status < 300 else ""))
            self.first_failure.setdefault(kind, f"{status} {data[:120]!r}")

    def failed(self, kind, error):
        """Counts an innocent call that broke off; false once the server has gone."""
        self.tally(kind, type(error).__name__)
        self.first_failure.setdefault(kind, repr(error))
        return self.pep.poll() is None

    def more(self, kind, bound):
        """Whether another innocent call of `kind` is due: within `bound` (0: no bound)."""
        with self.lock:
            done = len(self.innocent[kind]) + self.innocent_failed[kind]
        return not self.stop.is_set() and (bound == 0 or done < bound)

    def large_innocent(self, kind, size):
        payload = governed_call_of(size)
        while self.more(kind, self.a.innocent_calls):
            t0 = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                status, data = post(conn, payload)
                conn.close()
                self.record(kind, t0, status, data)
            except (OSError, http.client.HTTPException) as e:
                if not self.failed(kind, e):
                    return
            self.stop.wait(max(0.0, 1.0 - (time.monotonic() - t0)))

    def slow_uploader(self):
        kind = LABELS["upload"]
        payload = governed_call_of(1_500_000)
        while self.more(kind, self.a.uploads):
            t0 = time.monotonic()
            try:
                self.record(kind, t0, *upload(self.port, payload, t0))
            except (OSError, http.client.HTTPException) as e:
                if not self.failed(kind, e):
                    return
                if self.a.uploads == 0:
                    self.stop.wait(1.0)  # a refused upload is tried again a second later

    def large_clients(self, delay):
        """The innocent large clients' threads, each starting `delay` seconds after it does."""
        def later(target, *args):
            def run():
                if not self.stop.wait(delay):
                    target(*args)
            return threading.Thread(target=run)
        made = []
        for _ in range(self.a.innocent_threads):
            for kind in ("200k", "1500k"):
                if kind in self.kinds:
                    made.append(later(self.large_innocent, LABELS[kind],
                                      200_000 if kind == "200k" else 1_500_000))
            made += [later(self.slow_uploader)] if "upload" in self.kinds else []
        return made

    def seen(self):
        """Every kind as (label, latencies, failures, its key in the failures, its bound's key)."""
        return ([(f"small {k}", v, self.small_failed[k], k, "small") for k, v in self.small.items()]
                + [(f"innocent {LABELS[k]}", self.innocent[LABELS[k]],
                    self.innocent_failed[LABELS[k]], LABELS[k], k) for k in self.kinds])

    def print_lines(self):
        for label, lat, failed, kind, _ in self.seen():
            line = f"{label}: {len(lat)} answered, {failed} not"
            if lat or failed:
                line += f" ({100 * len(lat) / (len(lat) + failed):.1f}% answered)"
            if self.failures.get(kind):
                line += " (" + ", ".join(f"{n} {how}"
                                         for how, n in sorted(self.failures[kind].items())) + ")"
            if lat:
                line += (f", p50 {statistics.median(lat) * 1000:.1f} ms, "
                         f"p99 {percentile(lat, 0.99) * 1000:.1f} ms, "
                         f"max {max(lat) * 1000:.1f} ms")
            if kind in self.first_failure:
                line += f"; first failure: {self.first_failure[kind]}"
            print(line)

    def shares(self):
        """Each kind's share answered against its bound (--min-small, --min-200k, ...)."""
        a = self.a
        bounds = {"small": a.min_small, "200k": a.min_200k, "1500k": a.min_1500k,
                  "upload": a.min_upload}
        out = []
        for label, lat, failed, _, key in self.seen():
            share = len(lat) / (len(lat) + failed) if lat or failed else 0.0
            out.append((share >= bounds[key] and len(lat) + failed > 0,
                        f"{label}: {len(lat)} of {len(lat) + failed} answered "
                        f"({100 * share:.1f}%; at least {100 * bounds[key]:g}% wanted)"))
        return out
