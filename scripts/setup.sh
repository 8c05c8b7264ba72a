#!/usr/bin/env bash
# Installs what is needed, builds the extension module, then runs the example: the example MCP
# upstream (official MCP SDK) and the enforcement point in front of it with the example policies.
# Ctrl-C stops both. QV_LISTEN and QV_UPSTREAM_PORT change the ports; QV_SETUP_ONLY=1 stops after
# the build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
export PYTHONPATH="$PWD/build/python"
python3 -c \
  'import quorvane_mcp; print("quorvane_mcp", quorvane_mcp.version(), "imported from", quorvane_mcp.__file__)'
if [ "${QV_SETUP_ONLY:-0}" = 1 ]; then exit 0; fi

listen="${QV_LISTEN:-127.0.0.1:8930}"
upstream_port="${QV_UPSTREAM_PORT:-8931}"
export QV_AUDIT_PATH="${QV_AUDIT_PATH:-$PWD/build/example-audit.jsonl}"

node examples/upstream/server.mjs "$upstream_port" &
upstream_pid=$!
trap 'kill "$upstream_pid" 2>/dev/null || true; wait "$upstream_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$upstream_port/" && break
  sleep 0.1
done

meta='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"curl","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}}'
call() {  # the curl command of one tools/call
  printf "curl -s http://%s/mcp -H 'content-type: application/json' \\\\\n" "$listen"
  printf "  -H 'accept: application/json, text/event-stream' -H 'mcp-protocol-version: 2026-07-28' \\\\\n"
  printf "  -H 'mcp-method: tools/call' -H 'mcp-name: %s' \\\\\n" "$1"
  printf "  -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"%s\",\"arguments\":%s,%s}}'\n" \
    "$1" "$2" "$meta"
}
cat <<MSG

The enforcement point listens on http://$listen/mcp in front of the example upstream on port
$upstream_port; audit records go to $QV_AUDIT_PATH. From another terminal:

An allowed call (the permit policy; the upstream answers):

$(call echo '{"text":"hello"}')

A denied call (the forbid policy on delete_file; -32001, never reaches the upstream):

$(call delete_file '{"path":"/etc/hosts"}')

Ctrl-C stops both.

MSG
python3 examples/serve_example.py "$listen" "http://127.0.0.1:$upstream_port/mcp"
