#!/usr/bin/env python3
"""Bounded stress of the enforcement point with large governed calls (not a test).

Starts a trivial upstream (pep_bench_server --upstream-only) and quorvane_mcp.serve with the
example policies in front of it, on 127.0.0.1 with ports of the system's choosing. Then, for
--seconds, --clients keep-alive HTTP/1.1 clients each send tools/call requests whose arguments
object holds --keys members (1.87 MB with the defaults), while two more clients send small
requests one after the other and time them: a governed tools/call (which also waits for the
engine behind the large calls) and an ungoverned tools/list (which only needs the connection
loops and the upstream). The enforcement point's resident size is
sampled throughout and for --settle seconds after the load. The load ends the way a flood of
clients that give up ends: every large client drops its connection with its call still in
flight, and one small governed call is timed right after.

Prints: the body size, calls made and their outcomes, the resident size before the load, its peak
during it, right after it and at the end of the settle time, how soon it came back within 50 MB
of its level before the load, each kind of small call's latency p50 and maximum during the
load, and how long the first small governed call after the load took.

Two hostile floods instead of the keep-alive clients (--attack), each with the same small
clients beside it, printing also the CPU seconds the enforcement point spent, its peak of open
descriptors, and the audit records written:
  fin            each client sends one large call, ends its side (FIN) without reading, and
                 opens a new connection for the next, for --seconds;
  h2-unfinished  --connections h2c connections each open 128 streams and send --h2-body-bytes
                 (64,000; at most 65,535, the default stream window) of a body they never
                 finish, hold them for --seconds, then close;
  h1-unfinished  --connections HTTP/1.1 connections (up to 20,000: raise `ulimit -n` past it)
                 each send a governed head declaring --declared bytes (65,536) and --sent of
                 them (65,000), then hold them for --seconds and close.
With --probe-at S, one small governed call over HTTP/1.1 and one over h2c, each on a new
connection, are timed S seconds after the attack starts, and the resident size then is printed.
Two attacks on the request budget, each with, beside the small clients, an innocent large
client (a 200 KB governed call, one a second) and an innocent slow uploader (a 1.5 MB governed
call sent at 300 KB/s, one after the other); they also print how many attacking connections the
server ended with 408:
  declared-heads --connections HTTP/1.1 connections each send a governed head declaring a
                 2 MiB body and one byte of it, then one more byte every --trickle seconds;
  stalled-bodies --connections HTTP/1.1 connections each send a head declaring 2 MiB and all of
                 the body but its last 64 bytes (or --sent bytes), then one byte (or
                 --trickle-bytes) every --trickle seconds.
                 A connection the server ends is opened again (at most 5 x --connections),
                 unless --no-reopen.
Three attacks on the budget's judging and its bound, with the server's log at WARN (its WARN
and ERROR lines are counted, with when each came first, and its last lines printed if it died):
  slow-bodies    --connections (400) HTTP/1.1 and --h2-connections (40) h2c connections with
                 --h2-streams (10) streams each send governed bodies of --body-bytes (2,000,000)
                 at --rate bytes a second a connection (14,336, about 6 MB/s in all: an h2c
                 connection's streams share it, or each sends --h2-rate), within the server's
                 h2 windows, the first ones after --sent at once (0), for --seconds (60); a body
                 the server ends is opened again (at most --max-opens, 20 x the bodies), a
                 connection too. The streams are stalled, the HTTP/1.1 bodies just above a
                 fixed slow line: the budget judges and ends some while the others grow.
                 Beside it, from --innocent-delay (10 s) on: 200 KB and 1.5 MB governed calls,
                 one a second each on a new connection, and 1.5 MB uploads at 300 KB/s;
  just-above     the same with every body, each stream too, at 71,680 bytes in 5 s, just above
                 a fixed slow line at 64 KiB in 5 s;
  waiting-heads  --connections (300) h2c connections each open 128 streams whose whole request
                 heads wait for a body that never comes: each head names one 4 KB table entry
                 13 times, about 51 KB decoded from 17 bytes, beside 200 KB governed calls from
                 the start, for --seconds (10).
  nested-calls   --clients (10) keep-alive HTTP/1.1 clients each send 1.99 MB governed calls
                 whose arguments are 100-deep nested arrays ([[[...1...]]] 9,851 times), the
                 next only once the last is answered, for --seconds (20), beside 200 KB governed
                 calls and 1.5 MB uploads at 300 KB/s from --innocent-delay (1 s) on. Such a call
                 costs the engine seconds and its parsed tree many times its body: it prints
                 the large calls' outcomes, and --check also judges the 200 KB calls' median
                 (--max-200k-p50-ms, 1000; only while their share is judged, --min-200k above
                 0) and the small calls' median and worst
                 (--max-small-p50-ms, 50; --max-small-ms, 2000).
  unfinished-heads --connections (19,000; the descriptor limit is raised to its hard limit)
                 HTTP/1.1 connections each send --head-bytes (65,000) of a governed request head
                 and never end it, held for --seconds (45), beside 200 KB governed calls from
                 the start. The server ends an unfinished head 60 s after its first byte.
These print the peak resident size above its level before, the bodies' ends by kind, the
attacking bytes the sockets took, and when the server died.
  sent-ahead     --connections (3,000) HTTP/1.1 connections each send a governed call that the
                 upstream holds (x-hold-ms, past --seconds) and --sent bytes (150,000) of a next
                 governed call pipelined behind it, then nothing until they close after
                 --seconds (20; at least 11). 6 and 10 s in, 10 calls of 200 KB and 3 of 1.5 MB
                 over HTTP/1.1 and 3 of 100 KB over h2c, each body sent in two pieces 0.05 s
                 apart, and one 200 KB call 2 s after the attackers close; it prints the resident
                 size with the connections open and at its peak, and how each call was answered.
                 With --check each call not relayed is a FAIL line.
  h2-sent-ahead  the same over h2c: each connection sends the held call on stream 1, then on
                 stream 3 the head of a next call and --sent bytes of its body as the server's
                 windows let them go, never ended; it prints also the bytes the windows took a
                 connection and how the streams ended (second streams refused among them).
--innocent-calls and --uploads bound the innocent large calls and slow uploads (0: for the whole
run), --innocent-threads runs that many clients of each kind; the innocent failures are counted
by status, with each kind's share answered. --after (10) sets how long the resident size is
watched after an attack.
With --check the run is judged: a FAIL line for each miss, and exit status 1, when the server
died, or the small calls (--min-small, 1.0), the 200 KB calls (--min-200k, 0.95), the 1.5 MB
calls (--min-1500k, 0.90) or the uploads (--min-upload, 0.80) were answered less than that
share, or (with --max-rss-growth-mb) the peak resident size grew more than that.
--as-limit-mb runs the enforcement point under that address-space limit (ulimit -v), so that a
build without bounds fails alone rather than taking the machine's memory; --build points at any
build directory with pep/pep_bench_server and python/, such as one of an older commit.

  bench/large_body_stress.py [--build build] [--clients 64] [--seconds 20] [--settle 60]
                             [--keys 70000] [--max-calls 4000]
                             [--attack keep-alive|fin|h2-unfinished|h1-unfinished|
                                       declared-heads|stalled-bodies|slow-bodies|just-above|
                                       unfinished-heads|waiting-heads|sent-ahead|
                                       h2-sent-ahead|nested-calls] [--connections 100]
                             [--trickle 1]
                             [--as-limit-mb N] [--probe-at S] [--h2-body-bytes B]
                             [--declared B] [--sent B] [--trickle-bytes B]
                             [--innocent-calls N] [--uploads N] [--innocent-threads N]
                             [--h2-connections 40] [--h2-streams 10] [--body-bytes B]
                             [--rate B] [--h2-rate B] [--tick S] [--max-opens N]
                             [--head-bytes B] [--after S] [--check] [--min-small F]
                             [--min-200k F] [--min-1500k F] [--min-upload F]
                             [--max-rss-growth-mb MB]
Examples (what the request-memory bounds are measured with):
  h2c bodies of one window each, never ended (128 streams x 65,535 bytes on 300 connections):
    bench/large_body_stress.py --attack h2-unfinished --connections 300 --h2-body-bytes 65535 \
        --probe-at 6 --seconds 20 --as-limit-mb 6144
  HTTP/1.1 bodies 536 bytes short of their length on 15,000 connections (ulimit -n 20000):
    bench/large_body_stress.py --attack h1-unfinished --connections 15000 --probe-at 10 \
        --seconds 25 --as-limit-mb 4096
  bodies kept just above the stall rule, beside 20 innocent 200 KB calls and 2 slow uploads:
    bench/large_body_stress.py --attack stalled-bodies --connections 150 --sent 1900000 \
        --trickle-bytes 17408 --trickle 4.5 --innocent-calls 20 --uploads 2 --seconds 30
  the budget judging 800 bodies that grow on every thread, and the fair share of innocents:
    bench/large_body_stress.py --attack slow-bodies --check
    bench/large_body_stress.py --attack just-above --check
  unfinished heads (ulimit -n 20000):
    bench/large_body_stress.py --attack unfinished-heads --check --max-rss-growth-mb 600
  whole h2 heads decoded from a few bytes each, waiting for bodies:
    bench/large_body_stress.py --attack waiting-heads --check --max-rss-growth-mb 600
  held h2c calls, each with 150,000 bytes of a next call offered on a second stream:
    bench/large_body_stress.py --attack h2-sent-ahead --connections 3000 --seconds 11 --check
  costly calls waiting for the engine beside innocent ones (10, 50 and 200 clients):
    bench/large_body_stress.py --attack nested-calls --clients 10 --check --max-rss-growth-mb 600

The harness and one module an attack are in bench/stress/ (its __init__ lists them).
"""
import sys

from stress.cli import main

if __name__ == "__main__":
    sys.exit(main())
