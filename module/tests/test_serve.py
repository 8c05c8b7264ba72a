"""quorvane_mcp.serve: argument binding, start-up failures and the interrupt-driven return."""
import itertools
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import unittest

import quorvane_mcp

UPSTREAM = "http://127.0.0.1:9/mcp"  # never contacted by these tests


class Seq:
    """A user sequence that is neither list nor tuple."""

    def __init__(self, items):
        self._items = items

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]


class ArgumentBindingTest(unittest.TestCase):
    # (positional arguments, keyword arguments, exception type, message, note or None)
    CASES = [
        ((), {}, TypeError,
         "serve() missing 3 required positional arguments: "
         "'listen_addr', 'upstream_url', and 'upstream_server'", None),
        (("a", "b"), {}, TypeError,
         "serve() missing 1 required positional argument: 'upstream_server'", None),
        ((), {"upstream_url": "u"}, TypeError,
         "serve() missing 2 required positional arguments: 'listen_addr' and 'upstream_server'",
         None),
        ((1, 2, 3, 4, 5, 6, 7), {}, TypeError,
         "serve() takes from 3 to 6 positional arguments but 7 were given", None),
        (("a", "b", "c"), {"listen_addr": "x"}, TypeError,
         "serve() got multiple values for argument 'listen_addr'", None),
        (("a", "b", "c"), {"timeout": 1}, TypeError,
         "serve() got an unexpected keyword argument 'timeout'", None),
        (("a", "b", "c"), {"Listen_addr": "x"}, TypeError,
         "serve() got an unexpected keyword argument 'Listen_addr'", None),
        # Keyword errors come before missing ones.
        ((), {"bogus": 1}, TypeError, "serve() got an unexpected keyword argument 'bogus'", None),
        ((1, "b", "c"), {}, TypeError, "'int' object is not an instance of 'str'",
         "while processing 'listen_addr'"),
        ((None, "b", "c"), {}, TypeError, "'None' is not an instance of 'str'",
         "while processing 'listen_addr'"),
        (("a", b"b", "c"), {}, TypeError, "'bytes' object is not an instance of 'str'",
         "while processing 'upstream_url'"),
        (("a", "b", Seq([])), {}, TypeError, "'Seq' object is not an instance of 'str'",
         "while processing 'upstream_server'"),
        (("a", "b", "c", {"p.json"}), {}, TypeError,
         "'set' object is not an instance of 'Sequence'", "while processing 'policy_files'"),
        (("a", "b", "c", ["p.json", 1]), {}, TypeError,
         "'int' object is not an instance of 'str'", "while processing 'policy_files'"),
        (("a", "b", "c"), {"audit_path": 3}, TypeError,
         "'int' object is not an instance of 'str'", "while processing 'audit_path'"),
        (("a", "b", "c"), {"upstream_timeout_ms": -1}, OverflowError, None,
         "while processing 'upstream_timeout_ms'"),
        (("a", "b", "c"), {"upstream_timeout_ms": 2**64}, OverflowError, None,
         "while processing 'upstream_timeout_ms'"),
        (("a", "b", "c"), {"upstream_timeout_ms": 1.5}, TypeError, None,
         "while processing 'upstream_timeout_ms'"),
        (("a", "b", "c"), {"upstream_timeout_ms": None}, TypeError, None,
         "while processing 'upstream_timeout_ms'"),
        (("a\udc80", "b", "c"), {}, UnicodeEncodeError, None, "while processing 'listen_addr'"),
    ]

    def test_binding_errors(self):
        for args, kwargs, exc_type, message, note in self.CASES:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(exc_type) as cm:
                    quorvane_mcp.serve(*args, **kwargs)
                if message is not None:
                    self.assertEqual(str(cm.exception), message)
                self.assertEqual(getattr(cm.exception, "__notes__", None),
                                 None if note is None else [note])

    def test_a_str_is_not_a_list_of_policy_files(self):
        with self.assertRaises(TypeError) as cm:
            quorvane_mcp.serve("a", "b", "c", "policy.json")
        self.assertEqual(cm.exception.__notes__, ["while processing 'policy_files'"])

    def test_accepted_values_reach_the_start_up(self):
        # Values that bind get as far as binding the listener; "localhost" has no port.
        accepted = [
            {"policy_files": ()},
            {"policy_files": Seq([])},
            {"policy_files": None, "audit_path": None},
            {"upstream_timeout_ms": True},
            {"upstream_timeout_ms": 0},
            {"upstream_timeout_ms": 2**64 - 1},
        ]
        for kwargs in accepted:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(RuntimeError) as cm:
                    quorvane_mcp.serve(listen_addr="localhost", upstream_url=UPSTREAM,
                                       upstream_server="up", **kwargs)
                self.assertEqual(str(cm.exception), "failed to bind localhost: invalid socket address")

    def test_signature_and_docstring(self):
        self.assertEqual(
            quorvane_mcp.serve.__text_signature__,
            "(listen_addr, upstream_url, upstream_server, policy_files=None, audit_path=None,"
            " upstream_timeout_ms=30000)")
        self.assertIn("SIGINT", quorvane_mcp.serve.__doc__)


PERMIT = '{"id": "permit-all", "name": "permit all", "code": "permit(principal, action, resource);"}'


class StartUpFailureTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def file(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def serve(self, listen="localhost", **kwargs):
        quorvane_mcp.serve(listen, UPSTREAM, "up", **kwargs)

    def test_policy_file_errors(self):
        ok = self.file("ok.json", PERMIT)
        missing = os.path.join(self.dir.name, "missing.json")
        bad_utf8 = self.file("bad.json", b'{"name": "\xff"}')
        cases = [
            ([ok, missing, "never-read.json"],
             f"cannot read policy file {missing}: No such file or directory (os error 2)"),
            ([bad_utf8], f"cannot read policy file {bad_utf8}: stream did not contain valid UTF-8"),
            ([self.dir.name], f"cannot read policy file {self.dir.name}: Is a directory (os error 21)"),
            (["a\0b"], "cannot read policy file a\0b: file name contained an unexpected NUL byte"),
        ]
        for files, message in cases:
            with self.subTest(files=files):
                with self.assertRaises(OSError) as cm:
                    self.serve(policy_files=files)
                self.assertEqual(cm.exception.args, (message,))

    def test_policy_registration_errors(self):
        prefix = "engine init failed: policy load failed: "
        cases = [
            ("", "invalid policy JSON: EOF while parsing a value at line 1 column 0"),
            ("{} []", "invalid policy JSON: trailing characters at line 1 column 4"),
            ("{}", "policy does not match schema: missing field `name`"),
            ('{"name": "n", "code": "permit(principal, action, resource);", "active": "yes"}',
             "policy does not match schema: invalid type: string \"yes\", expected a boolean"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as cm:
                    self.serve(policy_files=[self.file("p.json", text)])
                self.assertEqual(str(cm.exception), prefix + message)

    def test_cedar_syntax_error_and_duplicate_id_stop_the_start(self):
        ok = self.file("ok.json", PERMIT)
        syntax = self.file("syntax.json", '{"name": "broken", "code": "permit(principal"}')
        with self.assertRaises(RuntimeError) as cm:
            self.serve(policy_files=[ok, syntax])
        self.assertTrue(str(cm.exception).startswith(
            "engine init failed: policy load failed: add_policy failed: Policy syntax error: "),
            str(cm.exception))
        with self.assertRaises(RuntimeError) as cm:
            self.serve(policy_files=[ok, ok])
        self.assertTrue(str(cm.exception).startswith(
            "engine init failed: policy load failed: add_policy failed: "), str(cm.exception))
        self.assertIn("permit-all", str(cm.exception))

    def test_the_same_file_without_id_twice_gets_two_ids(self):
        no_id = self.file("no-id.json", '{"name": "p", "code": "permit(principal, action, resource);"}')
        with self.assertRaises(RuntimeError) as cm:
            self.serve(policy_files=[no_id, no_id])
        self.assertEqual(str(cm.exception), "failed to bind localhost: invalid socket address")

    def test_audit_file_errors(self):
        regular = self.file("regular", "")
        cases = [
            (self.dir.name, f"cannot open audit file {self.dir.name}: Is a directory (os error 21)"),
            (os.path.join(regular, "audit.jsonl"),
             f"cannot open audit file {regular}/audit.jsonl: Not a directory (os error 20)"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                with self.assertRaises(OSError) as cm:
                    self.serve(audit_path=path)
                self.assertEqual(cm.exception.args, (message,))

    def test_a_trailing_slash_names_the_file_not_a_directory_to_create(self):
        path = os.path.join(self.dir.name, "new1", "new2") + "/"
        with self.assertRaises(OSError) as cm:
            self.serve(audit_path=path)
        self.assertEqual(cm.exception.args,
                         (f"cannot open audit file {path}: Is a directory (os error 21)",))
        self.assertTrue(os.path.isdir(os.path.join(self.dir.name, "new1")))
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "new1", "new2")))

    def test_bad_listen_addresses(self):
        cases = [
            ("localhost", "failed to bind localhost: invalid socket address"),
            ("127.0.0.1:99999", "failed to bind 127.0.0.1:99999: invalid port value"),
        ]
        for listen, message in cases:
            with self.subTest(listen=listen):
                with self.assertRaises(RuntimeError) as cm:
                    self.serve(listen=listen)
                self.assertEqual(str(cm.exception), message)

    def test_bind_failure_after_the_audit_file_was_created(self):
        audit = os.path.join(self.dir.name, "logs", "x", "audit.jsonl")
        with self.assertRaises(RuntimeError):
            self.serve(audit_path=audit)
        self.assertTrue(os.path.isfile(audit))
        self.assertEqual(os.path.getsize(audit), 0)


class LoggingSetUpTest(unittest.TestCase):
    """The deployment values serve hands to the logging set-up, seen in the first ECS line."""

    CASES = [
        # (environment, expected "service" additions, expected "host" object or None)
        ({"QV_LOG_HOSTNAME": "   ", "HOSTNAME": "node1"}, {}, None),
        ({"HOSTNAME": "node1"}, {}, {"name": "node1"}),
        ({"QV_ENV": " prod ", "QV_LOG_HOSTNAME": "h2", "HOSTNAME": "node1",
          "QV_LOG_HOST_IP": "10.0.0.1"},
         {"environment": " prod "}, {"name": "h2", "ip": "10.0.0.1"}),
        ({"QV_ENV": "\t", "QV_LOG_HOST_IP": ""}, {}, None),
    ]

    def test_environment_values(self):
        code = ("import quorvane_mcp\n"
                "try:\n    quorvane_mcp.serve('localhost', 'u', 'up')\n"
                "except RuntimeError:\n    pass\n")
        for extra, service, host in self.CASES:
            with self.subTest(env=extra):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("QV_ENV", "QV_LOG_HOSTNAME", "HOSTNAME", "QV_LOG_HOST_IP",
                                    "QV_LOG_FORMAT", "QV_LOG_SINKS")}
                env.update(extra)
                out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                     text=True, timeout=60).stdout
                first = json.loads(out.splitlines()[0])
                self.assertEqual(first["service"],
                                 {"name": "quorvane-mcp", "version": "0.1.0", **service})
                self.assertEqual(first.get("host"), host)


CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time, urllib.request, quorvane_mcp

    def interrupt_once_listening():
        # Runs while serve() blocks: the interpreter lock must be free for this thread.
        for _ in range(500):
            try:
                urllib.request.urlopen("http://127.0.0.1:%(port)d/other", timeout=1)
            except urllib.error.HTTPError as e:
                if e.code == 404:
                    break
            except OSError:
                time.sleep(0.02)
        mark("LISTENING")
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_listening, daemon=True).start()
    result = quorvane_mcp.serve("127.0.0.1:%(port)d", "http://127.0.0.1:9/mcp", "up",
                                policy_files=[%(policy)r])
    mark("RETURNED", result)
    # The interpreter's own SIGINT handling is back once serve() has returned.
    try:
        signal.raise_signal(signal.SIGINT)
        time.sleep(0.1)
        mark("NO INTERRUPT")
    except KeyboardInterrupt:
        mark("KEYBOARD INTERRUPT")
""")


# A child's markers go to a file of their own, one write each, so that the server's log lines on
# its standard output can never land inside one.
MARKS_PRELUDE = textwrap.dedent("""
    import os as _os
    _marks = _os.open(_os.environ["QV_TEST_MARKS"], _os.O_WRONLY | _os.O_APPEND | _os.O_CREAT)

    def mark(*words):
        _os.write(_marks, (" ".join(str(w) for w in words) + "\\n").encode())
""")


def run_child(code, env, *args):
    """Runs `code` in a child interpreter; returns the finished process and its marker lines."""
    with tempfile.TemporaryDirectory() as d:
        marks = os.path.join(d, "marks")
        env = dict(env, QV_TEST_MARKS=marks)
        proc = subprocess.run([sys.executable, "-c", MARKS_PRELUDE + code, *args], env=env,
                              capture_output=True, text=True, timeout=60)
        try:
            with open(marks) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
    return proc, lines


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


THREAD_START_CHILD = textwrap.dedent("""
    import os, sys, quorvane_mcp
    # The server then runs two loop threads, whatever the machine.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    try:
        quorvane_mcp.serve(sys.argv[1], "http://127.0.0.1:9/mcp", "up")
        mark("RETURNED")
    except RuntimeError as e:
        mark("RuntimeError:", e)
""")


class ThreadStartTest(unittest.TestCase):
    """A thread that cannot start, in a child where one pthread_create fails."""

    ENGINE_WORKERS = 4  # started first; the server's loop threads follow

    def test_a_thread_that_cannot_start_raises_before_anything_is_bound(self):
        shim = os.environ.get("QV_THREAD_START_SHIM")
        if not shim:
            self.skipTest("QV_THREAD_START_SHIM names no preload library")
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("needs two cores for two server threads")
        unavailable = "Resource temporarily unavailable (os error 11)"
        engine = f"engine init failed: runtime unavailable: engine task runtime: {unavailable}"
        server = f"server runtime: {unavailable}"
        cases = [
            (1, engine),
            (self.ENGINE_WORKERS, engine),  # three engine workers run and are joined
            (self.ENGINE_WORKERS + 1, server),
            (self.ENGINE_WORKERS + 2, server),  # one server thread runs and is joined
        ]
        # On a taken listen port too: the server runtime comes before the bind, so its failure
        # is the one reported.
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            taken = f"127.0.0.1:{held.getsockname()[1]}"
            for (n, message), listen in itertools.product(cases, ["127.0.0.1:0", taken]):
                with self.subTest(failing_call=n, listen=listen):
                    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
                    env = dict(os.environ, QV_FAIL_THREAD_START=str(n), QV_LOG_FORMAT="text",
                               NO_COLOR="1", LD_PRELOAD=preload)
                    proc, marks = run_child(THREAD_START_CHILD, env, listen)
                    out = proc.stdout + proc.stderr
                    self.assertEqual(proc.returncode, 0, out)
                    self.assertEqual(marks, ["RuntimeError: " + message], out)
                    self.assertNotIn("PEP listening", out)


class InterruptTest(unittest.TestCase):
    def test_sigint_drains_and_serve_returns_none(self):
        with tempfile.TemporaryDirectory() as d:
            policy = os.path.join(d, "permit.json")
            with open(policy, "w") as f:
                f.write(PERMIT)
            env = dict(os.environ, QV_LOG_FORMAT="text", NO_COLOR="1")
            code = CHILD % {"port": free_port(), "policy": policy}
            proc, lines = run_child(code, env)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(lines, ["LISTENING", "RETURNED None", "KEYBOARD INTERRUPT"],
                         proc.stdout + proc.stderr)
        self.assertIn("shutdown signal received", proc.stdout)

    def test_overlapping_serves_give_sigint_back_to_the_interpreter(self):
        # The second server to start saw the first one's interrupt listener in place and ends
        # last: the interpreter's own handler must be back after both, and only then.
        code = OVERLAP_CHILD % {"ports": (free_port(), free_port())}
        env = dict(os.environ, QV_LOG_FORMAT="text", NO_COLOR="1")
        proc, lines = run_child(code, env)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(lines, ["RETURNED first None", "RETURNED second None",
                                 "KEYBOARD INTERRUPT"], proc.stdout + proc.stderr)


OVERLAP_CHILD = textwrap.dedent("""
    import http.server, os, signal, threading, time, urllib.request, quorvane_mcp

    first_port, second_port = %(ports)r
    asked, release = threading.Event(), threading.Event()

    class Upstream(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length", 0)))
            asked.set()
            release.wait(30)
            body = b'{"jsonrpc":"2.0","id":1,"result":{"tools":[]}}'
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    upstream_url = "http://127.0.0.1:%%d/mcp" %% upstream.server_address[1]

    def wait_listening(port):
        for _ in range(500):
            try:
                urllib.request.urlopen("http://127.0.0.1:%%d/other" %% port, timeout=1)
            except urllib.error.HTTPError as e:
                if e.code == 404:
                    return
            except OSError:
                time.sleep(0.02)
        raise SystemExit("server on %%d never listened" %% port)

    def serve(name, port):
        result = quorvane_mcp.serve("127.0.0.1:%%d" %% port, upstream_url, name)
        mark("RETURNED", name, result)

    first = threading.Thread(target=serve, args=("first", first_port))
    first.start()
    wait_listening(first_port)
    second = threading.Thread(target=serve, args=("second", second_port))
    second.start()
    wait_listening(second_port)

    # A relayed call in flight holds the second server's drain until the first has returned.
    def call():
        request = urllib.request.Request(
            "http://127.0.0.1:%%d/mcp" %% second_port,
            data=b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}',
            headers={"content-type": "application/json"})
        urllib.request.urlopen(request, timeout=30).read()

    caller = threading.Thread(target=call)
    caller.start()
    if not asked.wait(30):
        raise SystemExit("the call never reached the upstream")
    os.kill(os.getpid(), signal.SIGINT)
    first.join()
    release.set()
    second.join()
    caller.join()
    try:
        signal.raise_signal(signal.SIGINT)
        time.sleep(0.1)
        mark("NO INTERRUPT")
    except KeyboardInterrupt:
        mark("KEYBOARD INTERRUPT")
""")


if __name__ == "__main__":
    unittest.main()
