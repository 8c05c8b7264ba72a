"""unfinished-heads: --connections (19,000; the descriptor limit is raised to its hard limit)
HTTP/1.1 connections each send --head-bytes (65,000) of a governed request head and never end
it, held for --seconds (45), beside 200 KB governed calls from the start. The server ends an
unfinished head 60 s after its first byte."""
from stress.attacks.h1_unfinished import H1Unfinished
from stress.wire import unfinished_head


class UnfinishedHeads(H1Unfinished):
    name = "unfinished-heads"
    kinds = ("200k",)
    connections, seconds, innocent_delay = 19000, 45, 0.0
    warn = True

    def first_bytes(self, a):
        return unfinished_head(a.head_bytes)

    def what(self, a, flood):
        return f"{a.connections} HTTP/1.1 request heads of {a.head_bytes} bytes, never finished"
