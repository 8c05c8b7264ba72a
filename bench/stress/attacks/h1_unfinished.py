"""h1-unfinished: --connections HTTP/1.1 connections (up to 20,000: raise `ulimit -n` past it)
each send a governed head declaring --declared bytes (65,536) and --sent of them (65,000), then
hold them for --seconds and close."""
from stress.flood import FloodAttack
from stress.wire import declared_head


class H1Unfinished(FloodAttack):
    name = "h1-unfinished"
    held, many, max_connections = True, True, 20000

    def declared(self, a):
        return a.declared

    def sent(self, a):
        return min(self.declared(a) - 1, a.sent or 65000)

    def first_bytes(self, a):
        return declared_head(self.declared(a)) + b" " * self.sent(a)

    def drive(self, flood):
        # Opened at the rate they can be while the small clients and the probe run.
        flood.held.open_all(flood.pep, flood.t_start)

    def what(self, a, flood):
        return (f"{a.connections} HTTP/1.1 heads declaring {self.declared(a)} bytes, with "
                f"{self.sent(a)} of them, held")
