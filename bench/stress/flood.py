"""A hostile flood beside the small clients (and the innocent large ones its attack names): the
run every attack but keep-alive and sent-ahead shares. The attack sends; the flood samples the
server, probes it, watches it after, and prints what it cost and what the others saw."""
import json
import signal
import threading
import time

from stress.h2 import h2_small_call
from stress.held import Held
from stress.innocents import Innocents
from stress.serve import Sampler, cpu_seconds, print_log, rss_kib
from stress.verdicts import judged
from stress.wire import h1_small_call


class Attack:
    """What an attack is: its name, the option defaults it brings, and how it runs on a
    started, warmed server (run, the exit status)."""
    name = ""
    connections, seconds, clients, innocent_delay, rate = 100, 20, 64, 1.0, 14336
    min_connections, max_connections, min_seconds = 1, 400, 1.0
    many = False  # its connections need the descriptor limit raised to the hard one
    warn = False  # the server's log at WARN: the innocent calls' lines would drown the rest
    log = True  # the server's output kept, its WARN and ERROR lines printed

    def h2_rate(self, a):
        """--h2-rate's default."""
        return a.rate

    def run(self, a, srv):
        raise NotImplementedError


class FloodAttack(Attack):
    """An attack run as a Flood; the hooks below are what it sends and what it adds to the
    figures and verdicts."""
    kinds = ()  # the innocent large clients beside it: "200k", "1500k", "upload"
    held = False  # its attacking connections are held (Held): their ends by the server printed
    shows_ended = False  # how the server ended its bodies is printed

    def run(self, a, srv):
        return Flood(a, srv, self).run()

    def first_bytes(self, a):
        """The bytes each held connection sends first."""
        return b""

    def threads(self, flood):
        """Its clients, started with the small and innocent ones."""
        return []

    def before(self, flood):
        """Runs before any client starts; the innocent clients' threads."""
        return flood.innocents.large_clients(flood.a.innocent_delay)

    def drive(self, flood):
        """The attack itself, from the clients' start until --seconds after it."""
        time.sleep(flood.a.seconds)

    def what(self, a, flood):
        return ""

    def sent_note(self, flood):
        return ""

    def report(self, flood):
        """Lines of its own, after the calls sent."""

    def verdicts(self, flood):
        return []


class Flood:
    def __init__(self, a, srv, attack):
        self.a, self.srv, self.attack = a, srv, attack
        self.pep, self.port = srv.pep, srv.port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.calls = 0  # calls, streams or connections sent
        self.budget = a.max_calls
        self.refused = 0  # h2 streams refused
        self.ended = {}  # how the server ended attacking bodies or connections
        self.innocents = Innocents(a, self.pep, self.port, self.stop, attack.kinds)
        self.held = Held(a, self.port, self.stop, attack.first_bytes(a), self.ended)
        self.sampler = Sampler(self.pep, fds=True)
        self.probed = []

    def take(self):
        """One more attacking call, if --max-calls allows it."""
        with self.lock:
            if self.budget <= 0:
                return False
            self.budget -= 1
            return True

    def probe(self):
        """Two small calls on new connections --probe-at seconds into the attack."""
        if self.stop.wait(self.a.probe_at):
            return
        rss = rss_kib(self.pep.pid) if self.pep.poll() is None else 0
        results = [("HTTP/1.1",) + h1_small_call(self.port), ("h2c",) + h2_small_call(self.port)]
        self.probed.append((rss, results))

    def run(self):
        """The flood, the figures and, with --check, the verdicts: the exit status."""
        cpu_before = cpu_seconds(self.pep.pid)
        wall_start = self.flood()
        after = self.watch_after()
        alive = self.pep.poll() is None
        cpu = (cpu_seconds(self.pep.pid) if alive else float("nan")) - cpu_before
        died = "" if alive else self.death()
        peak = self.figures(after, cpu, died, wall_start)
        return self.judge(died, peak) if self.a.check else 0

    def flood(self):
        """The clients and the attack for --seconds, then the clients' last calls; the wall
        clock at the start."""
        a, attack = self.a, self.attack
        threads = self.innocents.small_clients() + attack.threads(self)
        if a.probe_at > 0:
            threads.append(threading.Thread(target=self.probe))
        threads += attack.before(self)
        self.t_start, wall_start = time.monotonic(), time.time()
        self.sampler.start()
        for t in threads:
            t.start()
        attack.drive(self)
        self.load_time = time.monotonic() - self.t_start
        self.stop.set()
        for t in threads:
            t.join()  # an innocent call in flight is let finish
        self.sampler.stop()
        self.held.close()
        return wall_start

    def watch_after(self):
        """The resident size every second for --after seconds, while the server lives."""
        after = []
        for _ in range(int(self.a.after)):
            if self.pep.poll() is not None:
                break
            time.sleep(1.0)
            after.append(rss_kib(self.pep.pid))
        return after

    def death(self):
        """How and when the server died."""
        code = self.pep.returncode
        how = f"signal {-code} ({signal.Signals(-code).name})" if code < 0 else f"exit {code}"
        died_at = self.sampler.died_at
        return f"({how}) " + (f"{died_at - self.t_start:.1f} s into the attack" if died_at
                              else "after the attack")

    def figures(self, after, cpu, died, wall_start):
        """Prints what the attack sent and cost, and what the clients beside it got; the peak
        resident size."""
        a, attack = self.a, self.attack
        mb = lambda kib: f"{kib / 1024:.0f} MB"
        print(f"attack {a.attack}: {attack.what(a, self)}, for {self.load_time:.1f} s"
              + (f", under a {a.as_limit_mb} MB address-space limit" if a.as_limit_mb else ""))
        if attack.held:
            self.calls = self.held.opened
        print(f"calls, streams or connections sent: {self.calls}" + attack.sent_note(self) +
              (" (ended by the server: " + (", ".join(f"{n} {k}" for k, n in
                                                       sorted(self.ended.items()))
                                            or "none") + ")"
               if attack.held or attack.shows_ended else ""))
        attack.report(self)
        print("enforcement point: " + (f"DIED {died}" if died else "alive"))
        peak = max(self.sampler.rss + after + [0])
        before = self.srv.before
        print(f"RSS before: {mb(before)}; peak: {mb(peak)} "
              f"({(peak - before) / 1024:+.0f} MB); {a.after:g} s after the attack: "
              + (mb(after[-1]) if after and len(after) == int(a.after) else "-")
              + f"; descriptors peak: {max(self.sampler.descriptors + [0])}")
        for rss, results in self.probed:
            print(f"at {a.probe_at:g} s into the attack (RSS {mb(rss)}): " + "; ".join(
                f"small governed call over {proto}: {status} in {took * 1000:.1f} ms"
                for proto, status, took in results))
        print(f"CPU seconds during the attack and the {a.after:g} s after: {cpu:.1f}")
        audit = audit_records(self.srv.audit_path)
        print("audit records: " + (", ".join(f"{k} {v}" for k, v in sorted(audit.items()))
                                   or "none"))
        print_log(self.srv.log_path, wall_start, last_lines=5 if died else 0)
        self.innocents.print_lines()
        return peak

    def judge(self, died, peak):
        a = self.a
        verdicts = [(not died, f"the enforcement point died {died}" if died else
                     "the enforcement point lived")]
        verdicts += self.innocents.shares() + self.attack.verdicts(self)
        if a.max_rss_growth_mb > 0:
            growth = (peak - self.srv.before) / 1024
            verdicts.append((growth <= a.max_rss_growth_mb,
                             f"resident size grew by {growth:.0f} MB at its peak (at most "
                             f"{a.max_rss_growth_mb:g} MB wanted)"))
        return judged(a.attack, verdicts)


def audit_records(path):
    """The audit records by the kind of call and the decision."""
    audit = {}
    try:
        with open(path) as f:
            for line in f:
                rec = json.loads(line)
                # The large calls carry id 1, the small governed ones id 2, the innocent large
                # ones id 4.
                kind = {"1": "large", "4": "innocent"}.get(rec.get("json_rpc_request_id"),
                                                           "small")
                key = f"{kind} {rec.get('decision', '?')}"
                audit[key] = audit.get(key, 0) + 1
    except (OSError, ValueError):
        pass
    return audit
