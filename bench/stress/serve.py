"""The trivial upstream and the enforcement point in front of it, for one run: started, warmed,
sampled, their log read, and stopped."""
import datetime
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from bench_net import free_port, stop_server, wait_listening
from stress.wire import SMALL, post

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_dir(build):
    """A --build option as a directory: relative ones are taken from the repository's root."""
    return build if os.path.isabs(build) else os.path.join(ROOT, build)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class NotStarted(RuntimeError):
    pass


class Servers:
    """pep_bench_server --upstream-only and quorvane_mcp.serve with the example policies in front
    of it, on 127.0.0.1 with ports of the system's choosing, in a work directory of their own.
    `log`: the server's output goes to a file (`log_path`; with `errors_to_log` its errors too)
    rather than nowhere; `warn`: its log at WARN unless QV_LOG says otherwise; `preexec` runs in
    the server's process before it starts. Raises NotStarted when they do not start."""

    def __init__(self, build, prefix, log=True, errors_to_log=False, warn=True, preexec=None):
        self.build, self.procs, self.log = build, [], None
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.log_path = os.path.join(self.work, "pep.log")
        self.audit_path = os.path.join(self.work, "audit.jsonl")
        self.options = (log, errors_to_log, warn, preexec)

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start(self):
        log, errors_to_log, warn, preexec = self.options
        up_port, self.port = free_port(), free_port()
        self.procs.append(subprocess.Popen(
            [os.path.join(self.build, "pep", "pep_bench_server"), "--upstream-only",
             f"127.0.0.1:{up_port}"], stdout=subprocess.DEVNULL))
        policies = os.path.join(ROOT, "examples", "policies")
        env = dict(os.environ, PYTHONPATH=os.path.join(self.build, "python"))
        if warn:
            env.setdefault("QV_LOG", "warn")
        if log:
            self.log = open(self.log_path, "wb")
        self.pep = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], 'bench', "
             "policy_files=sys.argv[4:], audit_path=sys.argv[3])",
             f"127.0.0.1:{self.port}", f"http://127.0.0.1:{up_port}/mcp", self.audit_path] +
            [os.path.join(policies, p) for p in sorted(os.listdir(policies))],
            env=env, stdout=self.log or subprocess.DEVNULL,
            stderr=subprocess.STDOUT if errors_to_log else None, preexec_fn=preexec)
        self.procs.append(self.pep)
        if not (wait_listening(up_port) and wait_listening(self.port)):
            raise NotStarted("servers did not start")

    def warm(self):
        """20 small calls, then a second's rest: the resident size (`before`), its CPU seconds and
        the wall clock from then on are what the run is measured against."""
        warm = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        for _ in range(20):
            post(warm, SMALL)
        warm.close()
        time.sleep(1.0)
        self.before, self.cpu_before = rss_kib(self.pep.pid), cpu_seconds(self.pep.pid)
        self.wall_start = time.time()
        return self.before

    def alive(self):
        return self.pep.poll() is None

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            stop_server(p)
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


class Sampler:
    """The server's resident size (KiB) every `period` seconds while it lives, until stop(); with
    `fds`, its open descriptors too. `died_at`: when it saw the server gone."""

    def __init__(self, proc, period=0.1, fds=False):
        self.proc, self.period, self.fds = proc, period, fds
        self.rss, self.descriptors, self.died_at = [], [], None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def run(self):
        while not self.done.is_set() and self.proc.poll() is None:
            self.rss.append(rss_kib(self.proc.pid))
            if self.fds:
                self.descriptors.append(descriptors(self.proc.pid))
            self.done.wait(self.period)
        if self.proc.poll() is not None:
            self.died_at = time.monotonic()

    def stop(self):
        self.done.set()
        self.thread.join()

    def peak(self, *more):
        return max(self.rss + list(more))


def print_log(path, wall_start, last_lines=0):
    """The server's WARN and ERROR lines by message, each with when it came first (seconds into
    the attack), and its last `last_lines` lines."""
    seen, lines = {}, []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                lines = (lines + [line.rstrip()])[-max(1, last_lines):]
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                level = rec.get("log", {}).get("level", "")
                if level.lower() not in ("warn", "error"):
                    continue
                key = f"{level} {rec.get('message', '')}"
                try:
                    at = datetime.datetime.fromisoformat(
                        rec["@timestamp"].replace("Z", "+00:00")).timestamp() - wall_start
                except (KeyError, ValueError):
                    at = float("nan")
                n, first = seen.get(key, (0, at))
                seen[key] = (n + 1, first)
    except OSError:
        return
    for key, (n, first) in sorted(seen.items(), key=lambda kv: kv[1][1]):
        print(f"server log: {n} x {key[:150]} (first {first:.1f} s into the attack)")
    if last_lines:
        print("server log, last lines:" + ("" if lines else " none"))
        for line in lines:
            print("  " + line[:300])
