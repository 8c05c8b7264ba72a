"""h2-sent-ahead: sent-ahead over h2c. --connections (3,000) h2c connections each send on stream
1 a governed call the upstream holds (x-hold-ms, past --seconds), then on stream 3 the head of a
next governed call and --sent bytes (150,000) of its body, as the server's windows let them go
and never ended, until they close after --seconds (20; at least 11). The same innocent calls
beside it and the same verdicts as sent-ahead; it also prints the bytes of the next call the
server's windows took a connection, and how the streams ended (a refused second stream is
"second stream h2 reset REFUSED_STREAM")."""
import time

from stress.attacks.sent_ahead import SentAhead
from stress.h2 import h2_request_block
from stress.paced import H2Bodies, Paced
from stress.wire import HEADERS, governed_call_of


class H2Ahead(H2Bodies):
    """One attacking h2c connection: the held call, whole, on stream 1; on stream 3 a next call's
    head and `ahead` bytes of its body within the server's windows. How each stream ended goes to
    `ended`."""

    def __init__(self, port, held, following, ahead, ended):
        super().__init__(port, 2, following, 0, 0, ended, lambda: self.next_id <= 3)
        self.held_block, self.held = held
        self.offered = ahead
        self.ahead = Paced(ahead, 0)  # at a rate of 0: those bytes and no more

    def new_stream(self, sid):
        if sid == 1:
            return self.held_block, self.held, Paced(len(self.held), 0)
        return self.block, self.payload, self.ahead

    def end_stream(self, sid, how):
        super().end_stream(sid, ("held call " if sid == 1 else "second stream ") + how)

    def taken(self):
        """The bytes of the next call's body the server's windows have let go."""
        return self.offered - int(self.ahead.credit)


class H2SentAhead(SentAhead):
    name = "h2-sent-ahead"
    ends_label = "attacking streams ended"

    def opener(self, a, ahead_bytes):
        held = governed_call_of(200)
        block = h2_request_block(list(HEADERS.items()) + [("x-hold-ms", str(self.hold_ms(a))),
                                                          ("content-length", str(len(held)))])
        following = governed_call_of(2 * ahead_bytes)
        self.ended = {}
        # The connection only: it sends nothing until tend() first ticks it, on one thread.
        return lambda port: H2Ahead(port, (block, held), following, ahead_bytes, self.ended)

    def tend(self, conns, lock, stop):
        """Ticks every connection every 0.1 s until `stop` (or 400 s): what the server sent read,
        what its windows allow sent."""
        last = t0 = time.monotonic()
        while not stop.wait(0.1) and time.monotonic() - t0 < 400:
            with lock:
                now_conns = list(conns)
            now = time.monotonic()
            for c in now_conns:
                c.tick(now - last)
            last = now

    def opened_line(self, conns, a, ahead_bytes, opened):
        took = [c.taken() for c in conns] or [0]
        return (f"{len(conns)} of {a.connections} h2c connections each sent a held call and "
                f"offered {ahead_bytes} bytes of a next one on a second stream, in {opened:.1f} s; "
                f"the server's windows took {min(took)}..{max(took)} bytes a connection (mean "
                f"{sum(took) / len(took):.0f}, {sum(took) / 1e6:.0f} MB in all)")

    def ends(self, conns):
        for c in conns:
            c.tick(0)
        counts = dict(self.ended)
        for c in conns:
            for sid in c.streams:
                key = ("held call" if sid == 1 else "second stream") + " open"
                counts[key] = counts.get(key, 0) + 1
            c.close()
        return counts
