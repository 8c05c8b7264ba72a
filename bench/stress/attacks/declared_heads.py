"""declared-heads: --connections HTTP/1.1 connections each send a governed head declaring a
2 MiB body and one byte of it, then one more byte every --trickle seconds, beside an innocent
large client (a 200 KB governed call, one a second) and an innocent slow uploader (a 1.5 MB
governed call sent at 300 KB/s, one after the other). A connection the server ends is opened
again (at most 5 x --connections), unless --no-reopen."""
import threading
import time

from stress.flood import FloodAttack
from stress.wire import DECLARED, declared_head


class DeclaredHeads(FloodAttack):
    name = "declared-heads"
    kinds = ("200k", "upload")
    held = True
    first = 1  # the body bytes a connection sends at first, unless --sent

    def sent(self, a):
        return min(DECLARED - 1, a.sent or self.first)

    def first_bytes(self, a):
        return declared_head(DECLARED) + b" " * self.sent(a)

    def before(self, flood):
        # The attack is in place before the innocent clients start; a connection the server
        # ends is opened again at the next trickle.
        for _ in range(flood.a.connections):
            flood.held.socks.append(flood.held.open())
        time.sleep(flood.a.innocent_delay)
        return flood.innocents.large_clients(0) + [threading.Thread(target=flood.held.trickler)]

    def what(self, a, flood):
        return (f"{a.connections} HTTP/1.1 heads declaring {DECLARED} bytes, with 1 byte of "
                f"body, then 1 byte every {a.trickle:g} s")
