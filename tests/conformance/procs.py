"""Starts the example upstream and the enforcement point on ephemeral ports for the conformance
runs, and stops them."""
import os
import re
import signal
import subprocess
import sys
import time

SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(SOURCE, "examples", "upstream")
PERMIT_ALL = os.path.join(SOURCE, "examples", "policies", "permit-tools.json")

SERVE = """
import sys, quorvane_mcp
quorvane_mcp.serve(sys.argv[1], sys.argv[2], "example", policy_files=sys.argv[4:],
                   audit_path=sys.argv[3])
"""


def _wait_for(log_path, proc, pattern, limit=30.0):
    """Polls a process's log until pattern matches; returns the match."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(log_path, errors="replace") as f:
        log = f.read()
    stop(proc, signal.SIGTERM)
    raise RuntimeError(f"{pattern!r} not seen (exit {proc.poll()}):\n{log[-4000:]}")


def start_upstream(node, log_path):
    """The example upstream on an ephemeral port: (process, its /mcp URL)."""
    log = open(log_path, "w")
    proc = subprocess.Popen([node, "server.mjs", "0"], cwd=EXAMPLE, stdout=log,
                            stderr=subprocess.STDOUT)
    log.close()
    url = _wait_for(log_path, proc, r"http://127\.0\.0\.1:\d+/mcp").group(0)
    return proc, url


def start_serve(upstream_url, audit_path, log_path, policies=(PERMIT_ALL,)):
    """quorvane_mcp.serve on an ephemeral loopback port in front of upstream_url:
    (process, its /mcp URL)."""
    env = dict(os.environ, QV_LOG_FORMAT="text", NO_COLOR="1")
    log = open(log_path, "w")
    proc = subprocess.Popen([sys.executable, "-c", SERVE, "127.0.0.1:0", upstream_url, audit_path,
                             *policies], env=env, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    listen = _wait_for(log_path, proc, r'PEP listening .*?listen="([^"]+)"').group(1)
    return proc, f"http://{listen}/mcp"


def stop(proc, sig=signal.SIGINT, limit=15.0):
    """Stops a process started here; returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode
