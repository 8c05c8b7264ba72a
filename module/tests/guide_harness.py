"""A running enforcement point in front of a stub upstream, for the user's guide checks.

`GuideServer` starts `quorvane_mcp.serve` in a child process on an ephemeral port, in front of an
in-process stub MCP upstream, and gives the test the client's view (status, headers, body), the
audit records and the log lines.
"""
import http.client
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

SOURCE = os.environ.get("QV_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
UPSTREAM_NAME = "guide"
PROTOCOL_VERSION = "2026-07-28"

# How long the helpers wait for something the child process writes; a bound, not a measurement.
WAIT_LIMIT = 30.0


class StubUpstream:
    """An MCP server that answers every request with a result naming the tool it was asked for.

    A tool called "slow" is answered after `slow_seconds`; every request's headers are kept.
    """

    def __init__(self, slow_seconds=0.0):
        self.requests = []  # (headers as a list of pairs, parsed body)
        self.slow_seconds = slow_seconds
        self._lock = threading.Lock()
        self._received = threading.Condition(self._lock)
        self._release = threading.Event()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                body = json.loads(self.rfile.read(length) or b"null")
                with stub._received:
                    stub.requests.append((list(self.headers.items()), body))
                    stub._received.notify_all()
                name = (body.get("params") or {}).get("name") if isinstance(body, dict) else None
                if name == "slow":
                    stub._release.wait(stub.slow_seconds)
                if isinstance(body, dict) and "id" not in body:
                    self.send_response(202)
                    self.send_header("content-length", "0")
                    self.end_headers()
                    return
                result = {"content": [{"type": "text", "text": f"{name or body['method']} done"}]}
                reply = json.dumps({"jsonrpc": "2.0", "id": body.get("id"), "result": result},
                                   separators=(",", ":")).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/mcp"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def release(self):
        """Lets every waiting "slow" call finish now."""
        self._release.set()

    def calls(self):
        with self._lock:
            return list(self.requests)

    def wait_for_calls(self, count):
        """The requests received, once there are at least `count`: a request the enforcement
        point gave up on (its upstream timeout) may reach this stub after the client's reply."""
        with self._received:
            if not self._received.wait_for(lambda: len(self.requests) >= count, WAIT_LIMIT):
                raise AssertionError(f"fewer than {count} upstream requests: {self.requests}")
            return list(self.requests)

    def close(self):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()


SERVE = textwrap.dedent("""
    import json, sys, quorvane_mcp
    args = json.loads(sys.argv[1])
    quorvane_mcp.serve(args["listen"], args["upstream"], args["server"],
                       policy_files=args["policies"], audit_path=args["audit"],
                       upstream_timeout_ms=args["timeout_ms"])
    print("SERVE RETURNED", flush=True)
""")


class GuideServer:
    """`serve` with the given policy files, in a child process, in front of `upstream_url`."""

    # `audit_path`: by default a new file of the server's own; None sends the audit to the log.
    def __init__(self, policies, upstream_url, listen="127.0.0.1:0", timeout_ms=30000, env=None,
                 open_files=None, audit_path=""):
        self.dir = tempfile.TemporaryDirectory()
        self.audit_path = (os.path.join(self.dir.name, "audit.jsonl") if audit_path == ""
                           else audit_path)
        args = {"listen": listen, "upstream": upstream_url, "server": UPSTREAM_NAME,
                "policies": list(policies), "audit": self.audit_path, "timeout_ms": timeout_ms}
        child_env = {k: v for k, v in os.environ.items()
                     if not k.startswith("QV_") and k not in ("LOG_LEVEL", "NO_COLOR", "HOSTNAME")}
        child_env.update(env or {})
        def limit_open_files():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen([sys.executable, "-c", SERVE, json.dumps(args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=child_env, text=True,
                                     preexec_fn=limit_open_files if open_files else None)
        self.lines = []
        self._lines_lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        started = self.wait_for_log(lambda l: l.get("message") == "Quorvane MCP PEP listening")
        host, _, port = started["labels"]["listen"].rpartition(":")
        self.host = host.strip("[]")
        self.port = int(port)

    def _read(self):
        for line in self.proc.stdout:
            with self._lines_lock:
                self.lines.append(line.rstrip("\n"))

    def log_lines(self):
        """The JSON log lines written so far (others are skipped)."""
        out = []
        with self._lines_lock:
            lines = list(self.lines)
        for line in lines:
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict):
                out.append(value)
        return out

    def wait_for_log(self, match):
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            for line in self.log_lines():
                if match(line):
                    return line
            if self.proc.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.01)
        raise AssertionError("no such log line; output:\n" + "\n".join(self.lines[-40:]))

    def audit_records(self):
        if self.audit_path is None or not os.path.isfile(self.audit_path):
            return []
        with open(self.audit_path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def wait_for_audit(self, count):
        """The audit records once there are at least `count`."""
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            records = self.audit_records()
            if len(records) >= count:
                return records
            time.sleep(0.01)
        raise AssertionError(f"fewer than {count} audit records: {self.audit_records()}")

    def request(self, method="POST", path="/mcp", body=b"", headers=(), host=None):
        """One HTTP/1.1 request on a new connection: (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=WAIT_LIMIT)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else f"{self.host}:{self.port}")
            for name, value in headers:
                conn.putheader(name, value)
            if body or method == "POST":
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def close(self):
        """Stops the server. Once it has returned, `log_lines` holds every line the server
        wrote: the reader has read to the end of its output."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(WAIT_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(WAIT_LIMIT)
        self.proc.stdout.close()
        self.dir.cleanup()


def tool_call_body(tool, arguments=None, request_id=1, meta=None, arguments_text=None):
    """A tools/call body. `arguments_text`, when given, goes in as written, so that its numbers
    keep the form they were written in (7e-1 stays 7e-1, which `arguments` would not)."""
    params = {"name": tool}
    if arguments is not None:
        params["arguments"] = arguments
    if meta is not None:
        params["_meta"] = meta
    body = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                       "params": params})
    if arguments_text is not None:
        body = body[:-len("}}")] + ', "arguments": ' + arguments_text + "}}"
    return body.encode()


def mcp_headers(tool, method="tools/call"):
    """The headers a 2026-07-28 client sends with a tool call."""
    return [("Content-Type", "application/json"), ("Accept", "application/json, text/event-stream"),
            ("MCP-Protocol-Version", PROTOCOL_VERSION), ("Mcp-Method", method),
            ("Mcp-Name", tool)]
