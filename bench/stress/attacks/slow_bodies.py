"""slow-bodies: --connections (400) HTTP/1.1 and --h2-connections (40) h2c connections with
--h2-streams (10) streams each send governed bodies of --body-bytes (2,000,000) at --rate bytes a
second a connection (14,336: an h2c connection's streams share it, or each sends --h2-rate),
within the server's h2 windows, the first ones after --sent at once, for --seconds (60); a body
the server ends is opened again (at most --max-opens), a connection too. The budget judges and
ends some while the others grow. Beside it, from --innocent-delay (10 s) on: 200 KB and 1.5 MB
governed calls, one a second each on a new connection, and 1.5 MB uploads at 300 KB/s."""
import time

from stress.flood import FloodAttack
from stress.paced import H1Body, H2Bodies
from stress.wire import governed_call_of


class SlowBodies(FloodAttack):
    name = "slow-bodies"
    kinds = ("200k", "1500k", "upload")
    connections, seconds, innocent_delay = 400, 60, 10.0
    min_connections, max_connections = 0, 2000
    warn, shows_ended = True, True

    def h2_rate(self, a):
        # Each connection is paced: an h2c connection's streams share its rate.
        return a.rate / a.h2_streams

    def drive(self, flood):
        a = flood.a
        flood.calls, self.sent_bytes = run_paced_bodies(
            a, flood.port, flood.pep, governed_call_of(a.body_bytes, 1), flood.ended,
            flood.t_start + a.seconds)

    def what(self, a, flood):
        return (f"{a.connections} HTTP/1.1 and {a.h2_connections} h2c x {a.h2_streams} governed "
                f"bodies of {a.body_bytes} bytes" +
                (f", the first with {a.sent} at once" if a.sent else "") +
                f", {a.rate:.0f} B/s each ({a.rate * 5 / 1024:.1f} KiB in 5 s)" +
                (f", over h2c {a.h2_rate:.0f} B/s ({a.h2_rate * 5 / 1024:.1f} KiB in 5 s)"
                 if a.h2_rate != a.rate else "") + ", every ended one opened again")

    def report(self, flood):
        a = flood.a
        paced_rate = (a.connections * a.rate + a.h2_connections * a.h2_streams * a.h2_rate) / 1e6
        print(f"attacking bytes the sockets took: {self.sent_bytes / 1e6:.0f} MB, "
              f"{self.sent_bytes / 1e6 / max(flood.load_time, 1e-9):.1f} MB/s "
              f"(the paced rate alone: {paced_rate:.1f} MB/s)")


def run_paced_bodies(a, port, pep, payload, ended, until):
    """--connections HTTP/1.1 bodies and --h2-connections x --h2-streams h2c bodies of
    `payload`, the first ones sending --sent at once, all at --rate (--h2-rate) bytes a second,
    every one the server ends opened again (at most --max-opens in all), until `until` or the
    server's end. Returns the bodies opened and the bytes the sockets took."""
    opens = [0]

    def may_open():
        if opens[0] >= a.max_opens:
            return False
        opens[0] += 1
        return True

    def failed():
        ended["open failed"] = ended.get("open failed", 0) + 1

    def h1_body(head_start=0):
        if not may_open():
            return None
        try:
            return H1Body(port, payload, head_start, a.rate)
        except OSError:
            return failed()

    def h2_conn(head_start=0):
        try:
            return H2Bodies(port, a.h2_streams, payload, head_start, a.h2_rate, ended, may_open)
        except OSError:
            return failed()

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
