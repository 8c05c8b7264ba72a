"""stalled-bodies: --connections HTTP/1.1 connections each send a head declaring 2 MiB and all
of the body but its last 64 bytes (or --sent bytes), then one byte (or --trickle-bytes) every
--trickle seconds, beside the innocents of declared-heads."""
from stress.attacks.declared_heads import DeclaredHeads
from stress.wire import DECLARED


class StalledBodies(DeclaredHeads):
    name = "stalled-bodies"
    first = DECLARED - 64

    def what(self, a, flood):
        return (f"{a.connections} HTTP/1.1 bodies of {self.sent(a)} bytes of {DECLARED}, then "
                f"{a.trickle_bytes} bytes every {a.trickle:g} s")
