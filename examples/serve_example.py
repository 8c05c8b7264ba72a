"""Runs the enforcement point in front of the example upstream with the example policies.

    python3 examples/serve_example.py [listen_addr] [upstream_url]

Blocks until Ctrl-C (SIGINT), then drains open connections and returns.
"""
import os
import sys

import quorvane_mcp

HERE = os.path.dirname(os.path.abspath(__file__))
POLICIES = os.path.join(HERE, "policies")

listen = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1:8930"
upstream = sys.argv[2] if len(sys.argv) > 2 else "http://127.0.0.1:8931/mcp"

quorvane_mcp.serve(
    listen,
    upstream,
    "example",
    policy_files=[os.path.join(POLICIES, name) for name in sorted(os.listdir(POLICIES))],
    audit_path=os.environ.get("QV_AUDIT_PATH", os.path.join(HERE, "audit.jsonl")),
)
print("enforcement point stopped")
