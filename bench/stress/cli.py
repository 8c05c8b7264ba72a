"""The command line of bench/large_body_stress.py: its options, their defaults by attack and
their bounds, and one run against a fresh server."""
import argparse
import os
import resource
import sys

from stress.attacks import ATTACKS
from stress.serve import NotStarted, Servers, build_dir
from stress.wire import DECLARED


# Every option in --help's order: (flag, type, default, bounds, help). A type of bool is a switch,
# ATTACKS the attack's name; a default of None is the attack's own; bounds are (low, high), or a
# function of the attack that gives them, or None.
OPTIONS = [
    ("--build", str, os.environ.get("QV_BUILD_DIR", "build"), None, None),
    ("--clients", int, None, (1, 256), "large-call clients (default 64; nested-calls 10)"),
    ("--seconds", float, None, lambda k: (k.min_seconds, 300.0),
     "the load's or attack's length (default 20; slow-bodies, just-above 60; unfinished-heads "
     "45; waiting-heads 10)"),
    ("--settle", float, 60, (0.0, 300.0), None),
    ("--keys", int, 70000, None, None),
    ("--max-calls", int, 4000, None, "bound on large calls in all"),
    ("--attack", ATTACKS, "keep-alive", None, None),
    ("--trickle", float, 1.0, (0.1, 60.0), "seconds between the bytes an attacking body trickles"),
    ("--connections", int, None, lambda k: (k.min_connections, k.max_connections),
     "attacking connections (HTTP/1.1 ones for slow-bodies and just-above); default 100, "
     "slow-bodies and just-above 400, unfinished-heads 19000, waiting-heads 300"),
    ("--h2-connections", int, 40, (0, 400), None),
    ("--h2-streams", int, 10, (1, 128), None),
    ("--body-bytes", int, 2_000_000, (1, DECLARED), "slow-bodies, just-above: each body's length"),
    ("--rate", float, None, (1.0, 10_000_000.0),
     "slow-bodies, just-above: bytes a second each body sends after --sent (default 14336, for "
     "just-above 71680 in 5 s)"),
    ("--h2-rate", float, None, None,
     "slow-bodies, just-above: bytes a second each h2c stream sends (default: slow-bodies --rate "
     "/ --h2-streams, just-above --rate)"),
    ("--tick", float, 0.25, (0.05, 5.0),
     "slow-bodies, just-above: seconds between two sends of a body"),
    ("--max-opens", int, 0, None,
     "slow-bodies, just-above: bodies opened in all (default 20 x the bodies)"),
    ("--head-bytes", int, 65000, (1, 65536), "unfinished-heads: the bytes of each head sent"),
    ("--as-limit-mb", int, 0, None, None),
    ("--server-cpus", str, "", None,
     "the cores the enforcement point runs on, as 2,3 or 2-3 (it runs one I/O thread per core it "
     "may use)"),
    ("--probe-at", float, 0, (0.0, 300.0),
     "seconds into the attack of the two timed small calls (0: none)"),
    ("--h2-body-bytes", int, 64000, (0, 65535), None),
    ("--declared", int, 65536, (1, DECLARED),
     "h1-unfinished: the content-length each head declares"),
    ("--sent", int, 0, None, "body bytes an attacking connection (or h2c stream) sends at once"),
    ("--trickle-bytes", int, 1, (1, 65536), None),
    ("--innocent-calls", int, 0, (0, 10000), None),
    ("--uploads", int, 0, (0, 1000), None),
    ("--innocent-threads", int, 1, (1, 16),
     "clients of each innocent kind, each making its calls one after another"),
    ("--innocent-delay", float, None, (0.0, 300.0),
     "seconds between the attack and the innocent large clients' start: past the stall window "
     "(5 s) they meet the attack's steady state (default 1; slow-bodies, just-above 10; "
     "unfinished-heads, waiting-heads 0)"),
    ("--after", float, 10, (0.0, 60.0), "seconds the resident size is watched after an attack"),
    ("--no-reopen", bool, False, None,
     "an attacking connection the server ends stays closed (the attacker pays for its bodies "
     "once)"),
    ("--check", bool, False, None,
     "judge the run: exit 1, with a FAIL line for each, when the server died or a kind of "
     "innocent call fell below its share"),
    ("--min-small", float, 1.0, None, "--check: share of small calls answered"),
    ("--min-200k", float, 0.95, None, "--check: share of 200 KB governed calls relayed"),
    ("--min-1500k", float, 0.90, None, "--check: share of 1.5 MB governed calls relayed"),
    ("--min-upload", float, 0.80, None, "--check: share of 1.5 MB uploads at 300 KB/s relayed"),
    ("--max-200k-p50-ms", float, 1000, None,
     "--check, nested-calls: bound on the 200 KB calls' median"),
    ("--max-small-p50-ms", float, 50, None,
     "--check, nested-calls: bound on each kind of small call's median"),
    ("--max-small-ms", float, 2000, None,
     "--check, nested-calls: bound on each kind of small call's worst"),
    ("--max-rss-growth-mb", float, 0, None,
     "--check: bound on the peak resident size above its level before the attack (0: not "
     "judged)"),
]


def parse(argv=None):
    ap = argparse.ArgumentParser()
    for flag, kind, default, _, text in OPTIONS:
        if kind is bool:
            ap.add_argument(flag, action="store_true", help=text)
        elif kind is ATTACKS:
            ap.add_argument(flag, choices=list(ATTACKS), default=default, help=text)
        else:
            ap.add_argument(flag, type=kind, default=default, help=text)
    a = ap.parse_args(argv)
    bound(a, ATTACKS[a.attack])
    return a


def bound(a, attack):
    """The attack's defaults for the options not given, and every option within its bounds."""
    cpus = set()
    for part in filter(None, a.server_cpus.split(",")):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    a.server_cpus = cpus & os.sched_getaffinity(0)
    for flag, _, default, bounds, _ in OPTIONS:
        name = flag[2:].replace("-", "_")
        if default is None and name != "h2_rate" and getattr(a, name) is None:
            setattr(a, name, getattr(attack, name))
        if bounds is not None:
            low, high = bounds(attack) if callable(bounds) else bounds
            setattr(a, name, max(low, min(getattr(a, name), high)))
    # Of the clamped rate and streams, and of the bodies in all.
    if a.h2_rate is None:
        a.h2_rate = attack.h2_rate(a)
    a.h2_rate = max(1.0, min(a.h2_rate, 10_000_000.0))
    bodies = a.connections + a.h2_connections * a.h2_streams
    a.max_opens = max(1, min(a.max_opens or 20 * bodies, 1_000_000))


def main(argv=None):
    a = parse(argv)
    attack = ATTACKS[a.attack]
    if attack.many:
        # The attacking connections and the server's ends of them, within the hard limit (the
        # server inherits it, and with it its upstream cap of a quarter).
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        if hard != resource.RLIM_INFINITY and a.connections + 200 > hard:
            print(f"{a.connections} connections need a descriptor limit above "
                  f"{a.connections + 200} (ulimit -n {hard})", file=sys.stderr)
            return 2
    limit = a.as_limit_mb * 1024 * 1024

    def bounded():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if a.server_cpus:
            os.sched_setaffinity(0, a.server_cpus)

    try:
        with Servers(build_dir(a.build), "qv_large_body_", log=attack.log, warn=attack.warn,
                     preexec=bounded) as srv:
            srv.warm()
            return attack.run(a, srv)
    except NotStarted as e:
        print(e, file=sys.stderr)
        return 1
