"""Interop: the official MCP SDK v2 client in its 2026-07-28 mode talks to the example upstream
(official MCP SDK v2 server) through quorvane_mcp.serve with the example policies."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
EXAMPLE = os.path.join(SOURCE, "examples", "upstream")
POLICIES = [os.path.join(SOURCE, "examples", "policies", name)
            for name in ("permit-tools.json", "forbid-delete-file.json", "observe-add.json",
                         "forbid-add-fraction.json")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_serving(url, proc, limit=30.0):
    """Polls until the server answers (any HTTP status) or its process has ended."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"process ended with {proc.returncode} before serving {url}")
        try:
            urllib.request.urlopen(url, timeout=1)
            return
        except urllib.error.HTTPError:
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing served {url} within {limit} s")


SERVE = textwrap.dedent("""
    import sys, quorvane_mcp
    r = quorvane_mcp.serve(sys.argv[1], sys.argv[2], "example", policy_files=sys.argv[4:],
                           audit_path=sys.argv[3])
    # On standard error: the server's log lines share standard output.
    print("SERVE RETURNED", r, file=sys.stderr, flush=True)
""")


class InteropTest(unittest.TestCase):
    def test_sdk_client_through_the_enforcement_point(self):
        node = shutil.which("node")
        self.assertIsNotNone(node, "node is required for the interop test (scripts/deps.sh)")
        for package in ("client", "server"):
            self.assertTrue(
                os.path.isdir(os.path.join(EXAMPLE, "node_modules", "@modelcontextprotocol", package)),
                "the example's npm packages are missing: npm ci --prefix examples/upstream")

        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        audit = os.path.join(tmp.name, "audit.jsonl")
        up_port, pep_port = free_port(), free_port()

        upstream = subprocess.Popen([node, "server.mjs", str(up_port)], cwd=EXAMPLE,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self._stop, upstream, signal.SIGTERM)
        wait_until_serving(f"http://127.0.0.1:{up_port}/", upstream)

        env = dict(os.environ, QV_LOG_FORMAT="text", NO_COLOR="1")
        pep = subprocess.Popen(
            [sys.executable, "-c", SERVE, f"127.0.0.1:{pep_port}",
             f"http://127.0.0.1:{up_port}/mcp", audit, *POLICIES],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self._stop, pep, signal.SIGINT)
        wait_until_serving(f"http://127.0.0.1:{pep_port}/", pep)

        client = subprocess.run([node, "interop_test.mjs", f"http://127.0.0.1:{pep_port}/mcp"],
                                cwd=EXAMPLE, capture_output=True, text=True, timeout=120)
        self.assertEqual(client.returncode, 0, client.stdout + client.stderr)

        pep.send_signal(signal.SIGINT)
        out, err = pep.communicate(timeout=30)
        self.assertEqual(pep.returncode, 0, out + err)
        self.assertIn("SERVE RETURNED None\n", err, out + err)

        # One audit line per governed call, written before each call was relayed or refused.
        with open(audit) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([(r.get("tool"), r["decision"]) for r in records],
                         [("echo", "permit"), ("add", "permit"), ("add", "permit"),
                          ("echo", "permit"), ("add", "permit"), ("add", "deny"),
                          ("forecast", "permit"), ("delete_file", "deny"), (None, "deny")], records)
        self.assertIn("enforcement_effect=observe", records[1]["reason"])
        # add(1.25, 1) is denied by the policy on the fraction, not failed closed.
        self.assertNotIn("authorization failed", records[5]["reason"])
        self.assertTrue(records[-1]["reason"].startswith("header validation: "), records[-1])
        self.assertEqual({r["upstream"] for r in records}, {"example"})

    @staticmethod
    def _stop(proc, sig):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()


if __name__ == "__main__":
    unittest.main()
