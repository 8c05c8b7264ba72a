"""sent-ahead: --connections (3,000) HTTP/1.1 connections each send a governed call that the
upstream holds (x-hold-ms, past --seconds) and --sent bytes (150,000) of a next governed call
pipelined behind it, then nothing until they close after --seconds (20; at least 11). 6 and 10 s
in, 10 calls of 200 KB and 3 of 1.5 MB over HTTP/1.1 and 3 of 100 KB over h2c, each body sent in
two pieces 0.05 s apart, and one 200 KB call 2 s after the attackers close; it prints the
resident size with the connections open and at its peak, and how each call was answered. With
--check each call not relayed is a FAIL line."""
import socket
import threading
import time

from stress.flood import Attack
from stress.h2 import h2_call_in_two
from stress.held import split_among
from stress.serve import Sampler, rss_kib
from stress.wire import answered, declared_head, governed_call_of, h1_call_in_two

# Each round of innocent calls: (kind, how it is sent, its size, how many).
ROUND = [("200 KB in two pieces", h1_call_in_two, 200_000, 10),
         ("1.5 MB", h1_call_in_two, 1_500_000, 3),
         ("h2c 100 KB in two pieces", h2_call_in_two, 100_000, 3)]


class SentAhead(Attack):
    name = "sent-ahead"
    connections, min_seconds, many, max_connections = 3000, 11.0, True, 20000
    ends_label = "attacking connections answered"

    def hold_ms(self, a):
        # Held past the attackers' close, and not much longer: a client that closes with its
        # bytes still unsent behind the server's shut window is seen only once its kernel gives
        # up on them (about 10 s on loopback), so the server's drain waits for its reply.
        return int((a.seconds + 5) * 1000)

    def opener(self, a, ahead_bytes):
        """A function that opens one attacking connection on a port."""
        held = governed_call_of(200)
        call = declared_head(len(held), f"x-hold-ms: {self.hold_ms(a)}\r\n") + held
        following = governed_call_of(2 * ahead_bytes)
        ahead = (declared_head(len(following)) + following)[:ahead_bytes]

        def open_one(port):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(call + ahead)
            s.settimeout(None)  # blocking: answered() then looks without waiting
            return s
        self.each = len(call) + ahead_bytes
        return open_one

    def tend(self, conns, lock, stop):
        """Keeps the attacking connections going until `stop`: HTTP/1.1 ones sent all at once."""

    def opened_line(self, conns, a, ahead_bytes, opened):
        return (f"{len(conns)} of {a.connections} connections each sent a held call and "
                f"{ahead_bytes} bytes of a next one, in {opened:.1f} s "
                f"({len(conns) * self.each / 1e6:.0f} MB)")

    def ends(self, conns):
        """How the server ended each attacking connection before it closes them: counts."""
        answers = {}
        for s in conns:
            got = answered(s)
            answers[got or "none"] = answers.get(got or "none", 0) + 1
            s.close()
        return answers

    def run(self, a, srv):
        pep, port, before = srv.pep, srv.port, srv.before
        ahead_bytes = a.sent or 150_000
        open_one = self.opener(a, ahead_bytes)
        socks, lock, stop = [], threading.Lock(), threading.Event()
        sampler = Sampler(pep, period=0.2).start()

        def opener(count):
            for _ in range(count):
                try:
                    s = open_one(port)
                except OSError:
                    if pep.poll() is not None:
                        return
                    continue
                with lock:
                    socks.append(s)

        t0 = time.monotonic()
        tending = threading.Thread(target=self.tend, args=(socks, lock, stop), daemon=True)
        tending.start()
        split_among(opener, a.connections, 16)
        opened = time.monotonic() - t0
        t0 = time.monotonic()  # the innocents' times are counted from here
        time.sleep(1.0)
        rss_open = rss_kib(pep.pid)  # the attack's own, before any innocent call
        print(self.opened_line(socks, a, ahead_bytes, opened))

        outcomes = {}  # kind -> [outcome]
        slowest = {}  # kind -> seconds

        def innocent(kind, fn, size):
            began = time.monotonic()
            got = fn(port, size)
            with lock:
                outcomes.setdefault(kind, []).append(got)
                slowest[kind] = max(slowest.get(kind, 0.0), time.monotonic() - began)

        for at in (6.0, 10.0):
            time.sleep(max(0.0, t0 + at - time.monotonic()))
            threads = [threading.Thread(target=innocent, args=(kind, fn, size))
                       for kind, fn, size, count in ROUND for _ in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        time.sleep(max(0.0, t0 + a.seconds - time.monotonic()))
        rss_held = rss_kib(pep.pid)
        stop.set()
        tending.join()
        answers = self.ends(socks)
        print(f"{self.ends_label} before they closed, "
              f"{time.monotonic() - t0:.1f} s after the last opened: " +
              ", ".join(f"{k}: {v}" for k, v in sorted(answers.items())))
        closed_at = time.monotonic()
        time.sleep(2.0)
        after = h1_call_in_two(port, 200_000)
        # When not yet, how soon one is (within 10 s).
        again = after
        while again != 200 and time.monotonic() - closed_at < 12.0 and pep.poll() is None:
            time.sleep(0.25)
            again = h1_call_in_two(port, 200_000)
        since_close = time.monotonic() - closed_at
        sampler.stop()
        alive = pep.poll() is None
        peak = sampler.peak(rss_held)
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
              ("" if after == 200 else f"; relayed again {since_close:.1f} s after"
               if again == 200 else f"; still {again} {since_close:.1f} s after"))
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
