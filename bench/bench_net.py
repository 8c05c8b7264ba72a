"""Loopback helpers the bench tools share: a free port, waiting for a server to listen, and
stopping it."""

import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_server(proc, limit=20):
    """Ends a server started for a run as Ctrl-C would, killing it if it does not end in time."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
