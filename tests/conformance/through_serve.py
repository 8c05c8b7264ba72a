"""Puts the enforcement point between a conformance client and the suite's test server.

    through_serve.py <client command ...> <test server URL>

The conformance CLI runs this as a client scenario's command and appends its test server's
URL. It starts quorvane_mcp.serve (permit-all policy) in front of that URL, runs the client
command against serve's URL, stops serve and exits with the client's status. The audit goes to
$QV_CONFORMANCE_AUDIT (else a file beside serve's log), serve's log to $QV_CONFORMANCE_LOG
(else a temporary file)."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    *command, target = sys.argv[1:]
    log = os.environ.get("QV_CONFORMANCE_LOG") or tempfile.mkstemp(suffix=".serve.log")[1]
    audit = os.environ.get("QV_CONFORMANCE_AUDIT") or log + ".audit.jsonl"
    serve, url = procs.start_serve(target, audit, log)
    try:
        return subprocess.run([*command, url]).returncode
    finally:
        if procs.stop(serve) != 0:
            print(f"serve did not stop cleanly; its log: {log}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
