#!/usr/bin/env python3
"""Large governed calls that should wait their turn for request memory, not fail (not a test).

Starts pep_bench_server --upstream-only and quorvane_mcp.serve with the example policies in
front of it (its log at WARN), on 127.0.0.1 with ports of the system's choosing, and runs one
case. A call is relayed when the upstream answered it (HTTP 200 with a JSON-RPC result); any
other answer is a refusal, printed by status and error and checked for the call's own `id`
(every call sends a distinct one; an h2c connection's streams share one); a call broken off
unanswered is counted apart. Each case prints the server's CPU seconds, its peak resident size
above its level before, and its WARN and ERROR lines.

  lone          on an idle server, 20 calls of 1.99 MB of 100-deep nested arrays one after
                another on one keep-alive connection (each once the last is answered), then 20
                more each on a new connection; prints each refusal. --check: all 40 relayed
                (--min-relayed), none refused without its id.
  at-once       --clients (10) clients each send one 1.8 MB call of 900,000 one-digit integers on
                a new connection, released together (a barrier), --rounds (2) times. --check:
                every call relayed (--min-relayed), none refused without its id.
  many-clients  --clients (200) keep-alive clients of 1.99 MB nested-array calls, or with --h2
                --h2-connections (2) x --h2-streams (128) h2c streams of 100 KB nested-array
                calls, for --seconds (12), beside 200 KB calls (one a second, each on a new
                connection) and --uploads (3) 1.5 MB uploads at 300 KB/s spread over the run,
                from --innocent-delay (1 s) on. --check: 200 KB calls relayed >= --min-200k
                (0.95), uploads >= --min-uploads (2), growth < --max-rss-growth-mb (600; 0: none).
  beside-nested --clients (10) keep-alive clients of 1.99 MB nested-array calls, beside 1.5 MB
                calls of 750,000 integers, one every 2 s on a new connection, for --seconds (20).
                --check: the 1.5 MB calls relayed >= --min-1500k (0.80).
  heavy-line    --clients (200) keep-alive clients of 60 KB nested-array calls (--strings: of one
                long string) for --seconds (12), beside a small governed and a small ungoverned
                call, each timed one after another on its own connection. --check: the small
                governed calls' median < --max-small-p50-ms (50), every small call relayed.
Attacking clients stop at --seconds or after --max-calls (20,000) calls in all; calls in flight
then are let finish. --check prints `check passed` or `FAIL` for each verdict (the server's
life too) and exits 1 on any FAIL. --build names a build directory with pep/pep_bench_server
and python/ (default build/, or $QV_BUILD_DIR).

  bench/large_calls.py --case lone|at-once|many-clients|beside-nested|heavy-line [--check]
                       [--build build] [the options above]
"""
import argparse
import http.client
import itertools
import json
import multiprocessing
import os
import queue
import statistics
import struct
import sys
import threading
import time

from stress import serve
from stress.h2 import H2_ERRORS, H2_STATUS, h2_frame
from stress.paced import H2Bodies
from stress.serve import Sampler, build_dir, cpu_seconds, print_log
from stress.verdicts import judged, percentile
from stress.wire import HEADERS, governed_call_of, nested_call, tools_call, upload

# Every body with id 0, which each call replaces with its own (with_id).
NESTED_2MB = nested_call(0)  # 1,989,993 bytes: 9,851 arrays 100 deep
NESTED_100KB = nested_call(0, count=494)  # 99,879 bytes
NESTED_60KB = nested_call(0, count=296)  # 59,883 bytes
STRING_60KB = governed_call_of(60_000, 0)
SMALL_CALL = tools_call(0, '"text":"hi"')
SMALL_LIST = b'{"jsonrpc":"2.0","id":0,"method":"tools/list"}'
ids = itertools.count(100)  # every call's JSON-RPC id


def integers_call(count):
    """A governed call whose arguments hold `count` one-digit integers, two bytes each."""
    digits = ("1,2,3,4,5,6,7,8,9,0," * (count // 10 + 1))[:2 * count - 1]
    return tools_call(0, '"a":[' + digits + "]")


INTEGERS_1800KB = integers_call(900_000)
INTEGERS_1500KB = integers_call(750_000)


def with_id(base, rpc_id):
    return base.replace(b'"id":0,', b'"id":%d,' % rpc_id, 1)


def judge(status, data, rpc_id):
    """How the server answered call `rpc_id`: ("relayed" | "refused", what it said, whether the
    reply names the call's id)."""
    try:
        reply = json.loads(data)
    except ValueError:
        reply = None
    reply = reply if isinstance(reply, dict) else {}
    if status == 200 and "result" in reply and "error" not in reply:
        return "relayed", "", True
    error = reply.get("error") if isinstance(reply.get("error"), dict) else None
    what = f"{error.get('code')} {str(error.get('message'))[:70]}" if error else repr(data[:70])
    has_id = reply.get("id") == rpc_id
    named = ("its id" if has_id else f"id {json.dumps(reply['id'])[:20]}" if "id" in reply
             else "no id")
    return "refused", f"{status} {what} ({named})", has_id


class Tally:
    """One kind of call's outcomes: relayed, refused (by what the server said), unanswered (by
    the error), the refusals without their id, and the answered calls' latencies."""

    def __init__(self):
        self.lock = threading.Lock()
        self.relayed, self.lacking_id, self.refused, self.no_reply, self.lat = 0, 0, {}, {}, []

    def add(self, how, what="", has_id=True, took=None):
        with self.lock:
            if how == "relayed":
                self.relayed += 1
            else:
                into = self.refused if how == "refused" else self.no_reply
                into[what] = into.get(what, 0) + 1
                self.lacking_id += how == "refused" and not has_id
            if took is not None:
                self.lat.append(took)

    def total(self):
        return self.relayed + sum(self.refused.values()) + sum(self.no_reply.values())

    def share(self):
        return self.relayed / self.total() if self.total() else 0.0

    def line(self, label):
        out = f"{label}: {self.relayed} of {self.total()} relayed ({100 * self.share():.1f}%)"
        if self.refused:
            out += "; refused: " + ", ".join(f"{k} x{v}" for k, v in sorted(self.refused.items()))
            out += f"; {self.lacking_id} refusals without their id"
        if self.no_reply:
            out += "; no reply: " + ", ".join(f"{k} x{v}" for k, v in sorted(self.no_reply.items()))
        if self.lat:
            out += (f"; latency p50 {statistics.median(self.lat) * 1000:.1f} ms, "
                    f"p99 {percentile(self.lat, 0.99) * 1000:.1f} ms, "
                    f"max {max(self.lat) * 1000:.1f} ms")
        return out


def h1_call(conn, base, tally, port, limit=60.0):
    """Sends `base` with a fresh id on `conn` (a new connection when None) and counts its outcome
    in `tally`: (outcome, what was said, the connection or None once closed)."""
    rpc_id, t0 = next(ids), time.monotonic()
    try:
        conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
        conn.request("POST", "/mcp", body=with_id(base, rpc_id), headers=HEADERS)
        r = conn.getresponse()
        how, what, has_id = judge(r.status, r.read(), rpc_id)
        tally.add(how, what, has_id, time.monotonic() - t0)
        return how, what, conn if conn.sock is not None else None  # None: closed by the server
    except (OSError, http.client.HTTPException) as e:
        tally.add("no reply", type(e).__name__, False)
        if conn is not None:
            conn.close()
        return "no reply", type(e).__name__, None


class Servers(serve.Servers):
    """The upstream and the enforcement point for one case (its output and errors in its log, at
    WARN); the latter's resident size is sampled every 0.1 s from after a warm-up."""

    def __init__(self, build):
        super().__init__(build, "qv_large_calls_", errors_to_log=True)
        self.sampler = None

    def start(self):
        super().start()
        self.warm()
        self.sampler = Sampler(self.pep).start()

    def growth(self):
        """The peak resident size so far above its level before, in MB."""
        return (self.sampler.peak(self.before) - self.before) / 1024

    def figures(self):
        cpu = cpu_seconds(self.pep.pid) - self.cpu_before if self.alive() else float("nan")
        print(f"enforcement point: {'alive' if self.alive() else 'DIED'}; CPU seconds {cpu:.1f}; "
              f"RSS before {self.before / 1024:.0f} MB, peak growth {self.growth():+.0f} MB")
        print_log(self.log_path, self.wall_start, last_lines=0 if self.alive() else 5)

    def __exit__(self, *exc):
        if self.sampler is not None:
            self.sampler.stop()
        super().__exit__()


class Load:
    """Client loops beside one another, each until `stop`; the attacking ones also only until
    --max-calls calls have been sent in all."""

    def __init__(self, a, port):
        self.a, self.port, self.t0 = a, port, time.monotonic()
        self.stop, self.lock, self.threads = threading.Event(), threading.Lock(), []
        self.budget, self.bound_at = a.max_calls, None

    def spawn(self, fn, *args):
        self.threads.append(threading.Thread(target=fn, args=args))
        self.threads[-1].start()

    def take(self):
        """One more attacking call, if the bound allows it."""
        with self.lock:
            if self.budget <= 0 and self.bound_at is None:
                self.bound_at = time.monotonic() - self.t0
            self.budget -= 1
            return self.budget >= 0 and not self.stop.is_set()

    def keep_alive_client(self, base, tally):
        """Calls one after another on one connection, a new one when it closes."""
        conn = None
        while self.take():
            conn = h1_call(conn, base, tally, self.port)[2]
        if conn is not None:
            conn.close()

    def every(self, period, start, base, tally):
        """A call of `base` on a new connection every `period` seconds from `start` on."""
        at = self.t0 + start
        while not self.stop.wait(max(0.0, at - time.monotonic())):
            h1_call(None, base, tally, self.port)
            at += period

    def upload(self, start, tally, size=1_500_000, rate=300_000, limit=60.0):
        """One governed call of `size` bytes, sent at `rate` bytes a second from `start` on."""
        if self.stop.wait(max(0.0, self.t0 + start - time.monotonic())):
            return
        rpc_id, t0 = next(ids), time.monotonic()
        try:
            status, data = upload(self.port, governed_call_of(size, rpc_id), t0, rate, limit)
            tally.add(*judge(status, data, rpc_id), time.monotonic() - t0)
        except (OSError, http.client.HTTPException) as e:
            tally.add("no reply", type(e).__name__, False)

    def small_client(self, base, tally):
        """Small calls one after another on one connection, 10 ms apart, each timed."""
        conn = None
        while not self.stop.is_set():
            conn = h1_call(conn, base, tally, self.port, limit=30.0)[2]
            time.sleep(0.01)
        if conn is not None:
            conn.close()

    def h2_clients(self, base, tally, ended):
        """--h2-connections h2c connections of --h2-streams streams each sending `base` at once;
        a stream the server ends is replaced by a new one, a closed connection opened again."""
        def opened():
            rpc_id = next(ids)  # one payload, so one id, on all of a connection's streams
            return H2Calls(self.port, self.a.h2_streams, with_id(base, rpc_id), ended, self.take,
                           tally, rpc_id)

        conns, last = [opened() for _ in range(self.a.h2_connections)], time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            for i, c in enumerate(conns):
                c.tick(now - last)
                if c.closed and self.budget > 0:
                    conns[i] = opened()
            last = now
            time.sleep(0.002)
        for c in conns:
            c.close()

    def run(self, deadline):
        """Lets the loops run until `deadline` (time.monotonic()), then waits for them."""
        self.stop.wait(max(0.0, deadline - time.monotonic()))
        self.stop.set()
        for t in self.threads:
            t.join()
        return time.monotonic() - self.t0


class H2Calls(H2Bodies):
    """H2Bodies sending whole calls at once. It tallies what the server answered each stream
    (H2Bodies keeps only their status), and sends no RST_STREAM (CANCEL) for an answered stream:
    at hundreds of calls a second those alone trip the HTTP/2 library's guard against rapid
    resets."""

    def __init__(self, port, streams, payload, ended, may_open, tally, rpc_id):
        super().__init__(port, streams, payload, len(payload), 1e12, ended, may_open)
        self.tally, self.rpc_id = tally, rpc_id
        self.replies, self.done = {}, set()

    def end_stream(self, sid, how):
        cancel = h2_frame(3, 0, sid, struct.pack(">I", 8))
        if how.startswith("h2 answered") and self.out.endswith(cancel):
            self.out = self.out[:-len(cancel)]
        super().end_stream(sid, how)

    def take(self, kind, flags, sid, payload):
        self.tally_reply(kind, flags, sid, payload)
        super().take(kind, flags, sid, payload)

    def tally_reply(self, kind, flags, sid, payload):
        if sid == 0 or sid in self.done:
            return
        st = self.replies.setdefault(sid, {"status": None, "body": b""})
        if kind == 1 and st["status"] is None and payload:
            # Only what the static table names: a refusal tells what it is in its body.
            st["status"] = int(H2_STATUS.get(payload[0], 0)) or "h2"
        elif kind == 0:
            st["body"] += payload
        if kind in (0, 1) and flags & 1:
            self.tally.add(*judge(st["status"], st["body"], self.rpc_id))
        elif kind == 3 and len(payload) == 4:
            code = int.from_bytes(payload, "big")
            self.tally.add("refused", "h2 reset " + H2_ERRORS.get(code, str(code)), False)
        else:
            return
        self.done.add(sid)
        del self.replies[sid]


def case_lone(a, srv):
    tally, notes, conn, reopened = Tally(), [], None, 0
    for i in range(40):
        keep = i < 20
        reopened += keep and i > 0 and conn is None
        how, what, conn = h1_call(conn if keep else None, NESTED_2MB, tally, srv.port)
        if conn is not None and i >= 19:  # the keep-alive connection's last call, or a new one
            conn.close()
            conn = None
        if how != "relayed":
            notes.append(f"  call {i + 1} ({'keep-alive' if keep else 'new connection'}): "
                         f"{how} {what}")
    print(f"lone: 40 calls of {len(NESTED_2MB)} bytes of 100-deep nested arrays, 20 on one "
          f"keep-alive connection (opened again {reopened} times after the server closed it), "
          "20 on new connections")
    print(tally.line("calls") + "".join("\n" + n for n in notes))
    return [(tally.share() >= a.min_relayed, f"{tally.relayed} of 40 relayed"),
            (tally.lacking_id == 0, f"{tally.lacking_id} refusals without their id")]


def case_at_once(a, srv):
    verdicts = []
    print(f"at-once: {a.clients} clients, each one call of {len(INTEGERS_1800KB)} bytes (900,000 "
          f"integers) on a new connection, released together, {a.rounds} rounds")
    for rnd in range(1, a.rounds + 1):
        tally, gate = Tally(), threading.Barrier(a.clients)

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
            try:
                conn.connect()
                gate.wait(timeout=30)
            except (OSError, threading.BrokenBarrierError) as e:
                return tally.add("no reply", type(e).__name__, False)
            h1_call(conn, INTEGERS_1800KB, tally, srv.port)
            conn.close()

        load = Load(a, srv.port)
        for _ in range(a.clients):
            load.spawn(client)
        load.run(0)
        print(tally.line(f"round {rnd}"))
        verdicts += [(tally.share() >= a.min_relayed,
                      f"round {rnd}: {tally.relayed} of {tally.total()} relayed"),
                     (tally.lacking_id == 0,
                      f"round {rnd}: {tally.lacking_id} refusals without their id")]
        time.sleep(0.5)
    return verdicts


def attack_body(a):
    if a.case == "heavy-line":
        return STRING_60KB if a.strings else NESTED_60KB
    return NESTED_100KB if a.h2 else NESTED_2MB


def attackers(a, port, deadline, out):
    """The case's attacking clients until `deadline`, in the process attacked() starts: puts their
    Tally's figures, how their h2c streams ended and when the bound was reached on `out`."""
    global ids
    ids = itertools.count(10_000_000)  # apart from the innocent calls' ids
    load, tally, ended = Load(a, port), Tally(), {}
    if a.h2:
        load.spawn(load.h2_clients, attack_body(a), tally, ended)
    for _ in range(0 if a.h2 else a.clients):
        load.spawn(load.keep_alive_client, attack_body(a), tally)
    load.run(deadline)
    del tally.lock
    out.put((vars(tally), ended, load.bound_at))


def attacked(a, srv, innocents):
    """Runs the case's attackers for --seconds beside `innocents` ({label: a function that starts
    such clients on a Load, counting in a Tally}), and prints what both got; the innocents'
    Tallies."""
    load, hostile, tallies = Load(a, srv.port), Tally(), {label: Tally() for label in innocents}
    # The attackers in a process of their own: as threads beside the timed clients they would
    # hold the interpreter lock those need, and add to the times measured.
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    proc = ctx.Process(target=attackers, args=(a, srv.port, load.t0 + a.seconds, out))
    proc.start()
    for label, start in innocents.items():
        start(load, tallies[label])
    took = load.run(load.t0 + a.seconds)
    try:
        figures, ended, bound_at = out.get(timeout=90)
        vars(hostile).update(figures)
    except queue.Empty:
        ended, bound_at = {"the attacking process gave no figures": 1}, None
    proc.join(5)
    if proc.is_alive():
        proc.kill()
        proc.join()
    print(f"{a.case}: " + (f"{a.h2_connections} h2c connections x {a.h2_streams} streams"
                           if a.h2 else f"{a.clients} keep-alive HTTP/1.1 clients") +
          f" of {len(attack_body(a))}-byte calls of "
          f"{'one long string' if a.strings else '100-deep nested arrays'}, for {took:.1f} s" +
          (f" (the bound of {a.max_calls} calls reached {bound_at:.1f} s in)"
           if bound_at is not None else ""))
    print(hostile.line("attacking calls"))
    others = {k: v for k, v in ended.items() if not k.startswith(("h2 answered", "h2 reset"))}
    if others:
        print("attacking streams ended otherwise: " +
              ", ".join(f"{k} x{v}" for k, v in sorted(others.items())))
    for label, tally in tallies.items():
        print(tally.line(label))
    return list(tallies.values())


def least(tally, share, label):
    return (tally.total() > 0 and tally.share() >= share,
            f"{label}: {tally.relayed} of {tally.total()} relayed "
            f"(at least {100 * share:g}% wanted)")


def case_many_clients(a, srv):
    room = max(0.0, a.seconds - a.innocent_delay - 5.0)  # an upload takes 5 s
    calls, uploads = attacked(a, srv, {
        "innocent 200 KB calls, one a second": lambda load, tally: load.spawn(
            load.every, 1.0, a.innocent_delay, governed_call_of(200_000, 0), tally),
        "innocent 1.5 MB uploads at 300 KB/s": lambda load, tally: [
            load.spawn(load.upload, a.innocent_delay + room * k / max(1, a.uploads - 1), tally)
            for k in range(a.uploads)]})
    wanted = min(a.min_uploads, a.uploads)
    return [least(calls, a.min_200k, "200 KB calls"),
            (uploads.relayed >= wanted,
             f"uploads: {uploads.relayed} of {uploads.total()} relayed (at least {wanted} wanted)")
            ] + [(srv.growth() < a.max_rss_growth_mb,
                  f"resident size grew {srv.growth():.0f} MB at its peak "
                  f"(under {a.max_rss_growth_mb:g} MB wanted)")] * (a.max_rss_growth_mb > 0)


def case_beside_nested(a, srv):
    innocent, = attacked(a, srv, {
        f"innocent {len(INTEGERS_1500KB)}-byte calls of 750,000 integers, one every 2 s":
            lambda load, tally: load.spawn(load.every, 2.0, a.innocent_delay, INTEGERS_1500KB,
                                           tally)})
    return [least(innocent, a.min_1500k, "1.5 MB calls")]


def case_heavy_line(a, srv):
    governed, ungoverned = attacked(a, srv, {
        "small governed tools/call":
            lambda load, tally: load.spawn(load.small_client, SMALL_CALL, tally),
        "small ungoverned tools/list":
            lambda load, tally: load.spawn(load.small_client, SMALL_LIST, tally)})
    p50 = statistics.median(governed.lat) * 1000 if governed.lat else float("inf")
    return [(p50 < a.max_small_p50_ms,
             f"small governed calls' median {p50:.1f} ms (under {a.max_small_p50_ms:g} ms wanted)"),
            (governed.share() == 1.0 and ungoverned.share() == 1.0,
             f"small calls relayed: {governed.relayed} of {governed.total()} governed, "
             f"{ungoverned.relayed} of {ungoverned.total()} ungoverned")]


CASES = {"lone": case_lone, "at-once": case_at_once, "many-clients": case_many_clients,
         "beside-nested": case_beside_nested, "heavy-line": case_heavy_line}
# Each numeric option: its type, default (None: by case) and bounds.
OPTIONS = {"clients": (int, None, 1, 400), "rounds": (int, 2, 1, 20),
           "seconds": (float, None, 1, 120), "max-calls": (int, 20_000, 1, 100_000),
           "h2-connections": (int, 2, 1, 16), "h2-streams": (int, 128, 1, 128),
           "uploads": (int, 3, 0, 20), "innocent-delay": (float, 1.0, 0, 120),
           "min-relayed": (float, 1.0, 0, 1), "min-200k": (float, 0.95, 0, 1),
           "min-uploads": (int, 2, 0, 20), "min-1500k": (float, 0.80, 0, 1),
           "max-small-p50-ms": (float, 50, 0, 1e6), "max-rss-growth-mb": (float, 600, 0, 1e6)}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--case", choices=list(CASES), required=True)
    ap.add_argument("--build", default=os.environ.get("QV_BUILD_DIR", "build"))
    for flag in ("--check", "--h2", "--strings"):
        ap.add_argument(flag, action="store_true")
    for name, (kind, default, _, _) in OPTIONS.items():
        ap.add_argument("--" + name, type=kind, default=default)
    a = ap.parse_args()
    a.h2 = a.h2 and a.case == "many-clients"
    a.strings = a.strings and a.case == "heavy-line"
    if a.clients is None:
        a.clients = 200 if a.case in ("many-clients", "heavy-line") else 10
    if a.seconds is None:
        a.seconds = 20.0 if a.case == "beside-nested" else 12.0
    for name, (_, _, low, high) in OPTIONS.items():
        key = name.replace("-", "_")
        setattr(a, key, max(low, min(getattr(a, key), high)))
    with Servers(build_dir(a.build)) as srv:
        verdicts = CASES[a.case](a, srv)
        srv.figures()
        verdicts.insert(0, (srv.alive(), "the enforcement point lived" if srv.alive()
                            else "the enforcement point died"))
    return judged(a.case, verdicts) if a.check else 0


if __name__ == "__main__":
    sys.exit(main())
