"""The user's guide (docs/guide.md) and its reference (docs/reference.md) against the system.

The guide's quoted policy files must match the files, its schema table the built-in schema, and
each of its call tables, audit examples and refusal rows must be what `serve` does when the call
is sent. So must the README's table of the text a number reaches policies as. The reference's
parameter table must be `serve`'s signature, and each value of its limits table what the running
server announces or, where no client can see it in a test's time, the constant that sets it; so
must each bound of its table of what the process may hold.
"""
import glob
import json
import os
import re
import shlex
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from guide_harness import (SOURCE, UPSTREAM_NAME, WAIT_LIMIT, GuideServer, StubUpstream,
                           mcp_headers, tool_call_body)

DOCS = [os.path.join(SOURCE, "docs", name) for name in ("guide.md", "reference.md")]


def read_guide():
    """The guide and its reference, as one text: a table may be in either."""
    texts = []
    for path in DOCS:
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    return "\n".join(texts)


def source_path(relative):
    return os.path.join(SOURCE, *relative.split("/"))


def quoted_files(guide):
    """{path: text of the fenced block right after its `<!-- file: path -->` marker}."""
    out = {}
    for m in re.finditer(r"^<!-- file: (\S+) -->\n```[a-z]*\n(.*?)\n```", guide, re.S | re.M):
        out.setdefault(m.group(1), []).append(m.group(2))
    return out


def table_after(guide, marker_start):
    """The rows (lists of cell texts) of the table right after the marker at `marker_start`."""
    rows = []
    lines = guide[marker_start:].split("\n")[1:]
    for line in lines[2:]:  # header and separator
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        rows.append(cells)
    return rows


def backticked(cell):
    return re.findall(r"`([^`]*)`", cell)


def calls_tables(guide):
    """[(folder, [rows])] for each `<!-- calls: folder -->` marker, in order."""
    return [(m.group(1), table_after(guide, m.start()))
            for m in re.finditer(r"^<!-- calls: (\S+) -->$", guide, re.M)]


def folder_policies(folder):
    return sorted(glob.glob(os.path.join(source_path(folder), "*.json")))


def parse_call(cell):
    """`tool {json}` or `tool`: (tool, the arguments' JSON text as written, or None)."""
    (text,) = backticked(cell)
    tool, _, rest = text.partition(" ")
    if not rest.strip():
        return tool, None
    json.loads(rest)
    return tool, rest


def parse_identity(cell):
    out = []
    for text in backticked(cell):
        name, _, value = text.partition(": ")
        out.append((name, value))
    return out


def parse_reply(cell):
    """("result", None) or ("error", (code, message))."""
    if cell == "the tool's result":
        return "result", None
    m = re.fullmatch(r"(-\d+) `([^`]*)`", cell)
    if m is None:
        raise AssertionError(f"unreadable reply cell: {cell!r}")
    return "error", (int(m.group(1)), m.group(2))


def audit_decision(cell):
    """The decision a refusal row's audit column names, or None for `none`."""
    if cell.startswith("none"):
        return None
    return backticked(cell)[0]


def template_regex(template):
    """A message template whose {placeholders} stand for any non-empty text."""
    parts = re.split(r"\{[^}]*\}", template)
    return re.compile(".+?".join(re.escape(p) for p in parts) + r"\Z", re.S)


class GuideTextTest(unittest.TestCase):
    def setUp(self):
        self.guide = read_guide()

    def test_every_quoted_file_is_the_file(self):
        quoted = quoted_files(self.guide)
        self.assertTrue(quoted)
        for path, blocks in quoted.items():
            with self.subTest(path=path):
                with open(source_path(path), encoding="utf-8") as f:
                    text = f.read().rstrip("\n")
                for block in blocks:
                    self.assertEqual(block, text)
                json.loads(text)

    def test_every_policy_a_call_table_loads_is_shown(self):
        shown = {text for blocks in quoted_files(self.guide).values() for text in blocks}
        tables = calls_tables(self.guide)
        self.assertTrue(tables)
        for folder, rows in tables:
            with self.subTest(folder=folder):
                self.assertTrue(rows, "a call table without rows")
                files = folder_policies(folder)
                self.assertTrue(files, f"no policy files in {folder}")
                for path in files:
                    with open(path, encoding="utf-8") as f:
                        self.assertIn(f.read().rstrip("\n"), shown, f"{path} is not quoted")
        # Every example folder is exercised by some table.
        folders = {folder for folder, _ in tables}
        for path in sorted(glob.glob(source_path("examples/guide/*"))):
            rel = os.path.relpath(path, SOURCE).replace(os.sep, "/")
            self.assertIn(rel, folders)
        self.assertIn("examples/policies", folders)

    def test_schema_table_is_the_builtin_schema(self):
        with open(source_path("engine/policy/builtin_schema.json"), encoding="utf-8") as f:
            schema = json.load(f)[""]["entityTypes"]

        def type_text(a):
            return f"Set<{type_text(a['element'])}>" if a["type"] == "Set" else a["type"]

        expected = {}
        for name, entity in schema.items():
            attrs = entity.get("shape", {}).get("attributes", {})
            expected[name] = [f"{k}{'' if a.get('required', True) else '?'}: {type_text(a)}"
                              for k, a in attrs.items()]
        rows = table_after(self.guide, self.guide.index("<!-- schema -->"))
        shown = {backticked(type_cell)[0]: backticked(attrs) for type_cell, attrs in rows}
        self.assertEqual(shown, expected)


class PolicyFileErrorTest(unittest.TestCase):
    """The guide's table of what `serve` raises for a bad policy file."""

    PERMIT = b'{"id": "p", "name": "p", "code": "permit(principal, action, resource);"}'
    # problem: (file contents, or None for a file that does not exist; how many times it is
    # passed)
    FILES = {
        "a file cannot be read": (None, 1),
        "a file is not UTF-8": (b'{"name": "\xff"}', 1),
        "the text is not JSON": (b'{"name": ', 1),
        "a member is missing or of the wrong type": (b'{"code": "permit(principal, action, resource);"}', 1),
        "the Cedar code does not parse": (b'{"name": "n", "code": "permit(principal"}', 1),
        "two policies share an id": (PERMIT, 2),
    }

    def test_load_errors(self):
        import tempfile
        import quorvane_mcp
        guide = read_guide()
        rows = table_after(guide, guide.index("<!-- load-errors -->"))
        self.assertEqual({r[0] for r in rows}, set(self.FILES))
        with tempfile.TemporaryDirectory() as d:
            for problem, exception, message in rows:
                with self.subTest(problem=problem):
                    content, times = self.FILES[problem]
                    path = os.path.join(d, "policy.json")
                    if content is None:
                        path = os.path.join(d, "missing.json")
                    else:
                        with open(path, "wb") as f:
                            f.write(content)
                    error = {"OSError": OSError, "RuntimeError": RuntimeError}[
                        backticked(exception)[0]]
                    with self.assertRaises(error) as cm:
                        quorvane_mcp.serve("localhost", "http://127.0.0.1:9/mcp", UPSTREAM_NAME,
                                           policy_files=[path] * times)
                    self.assertIs(type(cm.exception), error)
                    self.assertRegex(str(cm.exception), template_regex(backticked(message)[0]))


class PolicyExampleTest(unittest.TestCase):
    """Each call table of the guide, sent to `serve` with the table's policy folder."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = StubUpstream()

    @classmethod
    def tearDownClass(cls):
        cls.upstream.close()

    def run_table(self, folder, rows):
        """Sends the table's calls; returns the audit records, and keeps in `log_lines` every
        line the server wrote, read once it has exited: a line written before a reply may still
        be on its way to the reader when the reply or the audit record is seen."""
        server = GuideServer(folder_policies(folder), self.upstream.url)
        try:
            for n, (call, identity, decision, reply, *principal) in enumerate(rows, start=1):
                with self.subTest(folder=folder, call=call, identity=identity):
                    tool, arguments = parse_call(call)
                    before = len(self.upstream.calls())
                    status, _, body = server.request(
                        body=tool_call_body(tool, request_id=n, arguments_text=arguments),
                        headers=mcp_headers(tool) + parse_identity(identity))
                    records = server.wait_for_audit(n)
                    self.assertEqual(records[n - 1]["tool"], tool)
                    self.assertEqual(records[n - 1]["decision"], decision, records[n - 1])
                    if principal:
                        self.assertEqual(records[n - 1]["principal"], backticked(principal[0])[0])
                    self.assertEqual(status, 200)
                    kind, expected = parse_reply(reply)
                    answer = json.loads(body)
                    self.assertEqual(answer["id"], n)
                    reached = len(self.upstream.calls()) - before
                    if kind == "result":
                        self.assertEqual(answer["result"]["content"][0]["text"], f"{tool} done")
                        self.assertEqual(reached, 1)
                    else:
                        self.assertEqual((answer["error"]["code"], answer["error"]["message"]),
                                         expected)
                        self.assertEqual(reached, 0)
            records = server.audit_records()
        finally:
            server.close()
        self.log_lines = server.log_lines()
        return records

    def test_call_tables(self):
        for folder, rows in calls_tables(read_guide()):
            self.run_table(folder, rows)

    def test_effect_logs_and_lineage_events(self):
        # The effects table's severities and log targets, and the lineage paragraph's payload,
        # against the log of the effects example.
        guide = read_guide()
        (folder, rows), = [t for t in calls_tables(guide) if t[0] == "examples/guide/effects"]
        self.run_table(folder, rows)
        effect_of = {}
        for path in folder_policies(folder):
            with open(path, encoding="utf-8") as f:
                policy = json.load(f)
            m = re.search(r'@enforcement_effect\("(\w+)"\)', policy["code"])
            if m:
                effect_of[m.group(1)] = policy["id"]
        table = guide[guide.index("## 4. Enforcement effects"):]
        effect_rows = table_after(table, table.index("| effect | severity |") - 1)
        self.assertEqual({backticked(r[0])[0] for r in effect_rows}, set(effect_of))
        for effect_cell, severity, _, logged in effect_rows:
            effect = backticked(effect_cell)[0]
            for target in [t for t in backticked(logged) if t.startswith("governance.")]:
                with self.subTest(effect=effect, target=target):
                    lines = [l for l in self.log_lines if l["log"]["logger"] == target]
                    self.assertTrue(lines, f"no log line of {target}")
                    labels = lines[0]["labels"]
                    self.assertEqual(labels["policy_id"], effect_of[effect])
                    if "severity" in labels:
                        self.assertEqual(int(labels["severity"]), int(severity))
        events = [l["labels"] for l in self.log_lines if l["message"] == "execution_event"]
        self.assertEqual(len(events), len(rows))
        lineage = guide[guide.index("### Lineage events"):guide.index("### How much the log")]
        payload_keys = backticked(lineage[lineage.index("the payload holds"):
                                          lineage.index("The effects")])
        decisions = set(payload_keys[payload_keys.index("Allow"):payload_keys.index("reason")])
        payload_keys = [k for k in payload_keys if k not in decisions]
        for event in events:
            self.assertEqual(event["event_type"], "policy_decision_made")
            self.assertRegex(event["event_id"], r"^evt_[0-9a-f-]{36}$")
            payload = json.loads(event["payload"])
            self.assertEqual(list(payload), payload_keys)
            self.assertIn(payload["decision"], decisions)
        self.assertEqual({json.loads(e["payload"])["decision"] for e in events},
                         {"Allow", "Deny", "Terminate", "Quarantine", "SeverSubtree", "Revoke"})


class NumberTextTest(unittest.TestCase):
    """The guide's and the README's tables of what a number reaches policies as, sent to
    `serve`."""

    def test_number_tables(self):
        import tempfile
        guide = read_guide()
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        rows = [row for text in (guide, readme)
                for row in table_after(text, text.index("<!-- numbers -->"))]
        self.assertTrue(rows)
        upstream = StubUpstream()
        with tempfile.TemporaryDirectory() as d:
            # Per row a forbid that holds unless the argument equals what the policy is said to
            # see (a Cedar literal: "text" or a Long), beside a permit of everything.
            policies = {"permit": "permit(principal, action, resource);"}
            for i, (_, seen) in enumerate(rows):
                policies[f"probe{i}"] = (
                    f'forbid(principal, action == Action::"probe{i}", resource) unless '
                    f'{{ context.mcp.arguments.n == {backticked(seen)[0]} }};')
            paths = []
            for name, code in policies.items():
                paths.append(os.path.join(d, f"{name}.json"))
                with open(paths[-1], "w", encoding="utf-8") as f:
                    json.dump({"id": name, "name": name, "code": code}, f)
            server = GuideServer(paths, upstream.url)
            try:
                for i, (sent, seen) in enumerate(rows):
                    # `true` equals no row's value: it shows that the row's forbid is in force.
                    for text, allowed in [(t, True) for t in backticked(sent)] + [("true", False)]:
                        with self.subTest(sent=text, seen=seen):
                            status, _, body = server.request(
                                body=tool_call_body(f"probe{i}", arguments_text=f'{{"n": {text}}}'),
                                headers=mcp_headers(f"probe{i}"))
                            self.assertEqual(status, 200)
                            self.assertEqual("result" in json.loads(body), allowed, body)
                # A number beyond a double's range makes the body unreadable.
                (message,) = re.findall(r"`(invalid JSON-RPC body: number out of range[^`]*)`",
                                        guide)
                audited = len(server.audit_records())
                for body in (tool_call_body("probe0", arguments_text='{"n": 1e400}'),
                             b'{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"n":-1e400}}'):
                    with self.subTest(body=body):
                        status, _, reply = server.request(body=body, headers=mcp_headers("probe0"))
                        self.assertEqual(status, 400)
                        error = json.loads(reply)["error"]
                        self.assertEqual(error["code"], -32602)
                        self.assertRegex(error["message"], template_regex(message))
                self.assertEqual(len(server.audit_records()), audited)
            finally:
                server.close()
                upstream.close()


class AuditExampleTest(unittest.TestCase):
    """The guide's permit, deny and error records, sent and compared (time and latency aside)."""

    CALLS = {
        "permit": ("add", {"a": 1, "b": 2}, 7, [("Quorvane-Agent-Id", "alice")]),
        "deny": ("delete_file", {"path": "notes.txt"}, 8,
                 [("Quorvane-Agent-Id", "alice"), ("Quorvane-Task-Id", "t-42")]),
        "error": ("echo", None, 9, [("Quorvane-Principal-Id", 'Robot::"r2"')]),
    }

    def test_audit_examples(self):
        guide = read_guide()
        shown = {m.group(1): json.loads(m.group(2)) for m in
                 re.finditer(r"<!-- audit: (\w+) -->\n```json\n(.*?)\n```", guide, re.S)}
        self.assertEqual(set(shown), set(self.CALLS))
        upstream = StubUpstream()
        server = GuideServer(folder_policies("examples/policies"), upstream.url)
        try:
            for n, (kind, (tool, arguments, request_id, headers)) in enumerate(
                    self.CALLS.items(), start=1):
                with self.subTest(kind=kind):
                    server.request(body=tool_call_body(tool, arguments, request_id),
                                   headers=mcp_headers(tool) + headers)
                    record = server.wait_for_audit(n)[n - 1]
                    self.assertEqual(list(record), list(shown[kind]))
                    self.assertRegex(record["timestamp"],
                                     r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00$")
                    self.assertIsInstance(record["authorization_latency_us"], int)
                    for key in ("timestamp", "authorization_latency_us"):
                        record.pop(key)
                        shown[kind].pop(key)
                    self.assertEqual(record, shown[kind])
            # A record with every member, in the order of the guide's table.
            members = [backticked(r[0])[0] for r in
                       table_after(guide, guide.index("<!-- audit-members -->"))]
            server.request(
                body=tool_call_body("echo", {}, 10, meta={
                    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
                    "traceparent": "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}),
                headers=mcp_headers("echo") + [
                    ("Quorvane-Execution-Id", "e-2"), ("Quorvane-Parent-Execution-Id", "e-1"),
                    ("Quorvane-Agent-Id", "alice"), ("Quorvane-Task-Id", "t-1")])
            full = server.wait_for_audit(len(self.CALLS) + 1)[len(self.CALLS)]
            self.assertEqual(list(full), members)
            # The guide's log line: the same members, and the same values but for the time and
            # the addresses.
            m = re.search(r"<!-- log: listening -->\n```json\n(.*?)\n```", guide, re.S)
            shown_line = json.loads(m.group(1))
            line = server.wait_for_log(lambda l: l["message"] == shown_line["message"])
            self.assertEqual(list(line), list(shown_line))
            self.assertEqual(list(line["labels"]), list(shown_line["labels"]))
            for key in ("@timestamp", "labels"):
                line.pop(key)
                shown_line.pop(key)
            self.assertEqual(line, shown_line)
            # The guide's reader gets the records the server wrote, in order.
            self.assertEqual(list(guide_audit_reader()(server.audit_path)),
                             server.audit_records())
        finally:
            server.close()
            upstream.close()


def guide_audit_reader():
    """The function `audit_records` of the guide's audit reader, run as the guide shows it."""
    m = re.search(r"^<!-- audit-reader: python -->\n```python\n(.*?)\n```", read_guide(),
                  re.S | re.M)
    namespace = {}
    exec(compile(m.group(1), "guide audit reader", "exec"), namespace)
    return namespace["audit_records"]


class AuditReaderTest(unittest.TestCase):
    """The guide's audit reader on the files the sink leaves around torn records (the C++ audit
    test checks that the sink writes exactly these): it gets every whole record once; the torn
    ones are in the log."""

    @staticmethod
    def record(name, pad=""):
        return '{"w":"%s","pad":"%s"}' % (name, pad)

    def test_torn_records(self):
        a, b, c, d = (self.record(n) for n in "ABCD")
        a_part, d_part = a[:12], d[:15]
        accented = self.record("E", "\u00e9t\u00e9").encode()
        cases = {
            "a record landed behind a torn one's first part": (
                (a_part + b + "\n" + b + "\n" + c + "\n").encode(), [b, c]),
            "two torn ones, then a record": (
                (a_part + d_part + b + "\n" + b + "\n" + c + "\n").encode(), [b, c]),
            "torn one byte short, before its line feed": (
                (a + b + "\n" + b + "\n").encode(), [b]),
            "the rest of a torn record failed too": (
                (b + "\n" + a_part + "\n" + c + "\n").encode(), [b, c]),
            "cut inside a UTF-8 character": (
                accented[:accented.index(b"\xa9")] + b"\n" + (c + "\n").encode(), [c]),
            "the file ends with a torn part": ((b + "\n" + a_part).encode(), [b]),
            "a whole record cut only short of its line feed, at the end": (
                (b + "\n" + a).encode(), [b, a]),
        }
        reader = guide_audit_reader()
        m = re.search(r"^<!-- audit-reader: jq -->\n```sh\n(.*?)\n```", read_guide(), re.M)
        jq_command = shlex.split(m.group(1))
        jq = shutil.which(jq_command[0])
        with tempfile.TemporaryDirectory() as tmp:
            for name, (content, whole) in cases.items():
                with self.subTest(name):
                    path = os.path.join(tmp, "audit.jsonl")
                    with open(path, "wb") as f:
                        f.write(content)
                    expected = [json.loads(r) for r in whole]
                    self.assertEqual(list(reader(path)), expected)
                    if jq is None:
                        continue
                    out = subprocess.run([jq] + jq_command[1:], cwd=tmp, capture_output=True,
                                         check=True, timeout=WAIT_LIMIT).stdout
                    self.assertEqual([json.loads(l) for l in out.splitlines()], expected)
        if jq is None:
            self.skipTest("no jq to run the guide's jq reader")


class RelayTest(unittest.TestCase):
    """The guide's table of the headers that reach the upstream, for a permitted call."""

    def test_relayed_headers(self):
        guide = read_guide()
        rows = table_after(guide, guide.index("<!-- relay -->"))
        self.assertTrue(rows)
        upstream = StubUpstream()
        server = GuideServer(folder_policies("examples/policies"), upstream.url)
        try:
            sent = [tuple(backticked(r[0])[0].split(": ", 1)) for r in rows]
            host = [v for n, v in sent if n == "Host"][0].replace("{port}", str(server.port))
            status, _, _ = server.request(body=tool_call_body("echo", {}), host=host,
                                          headers=mcp_headers("echo") +
                                          [(n, v) for n, v in sent if n != "Host"])
            self.assertEqual(status, 200)
            (received, _), = upstream.calls()
            received = {n.lower(): v for n, v in received}
            upstream_port = upstream.server.server_address[1]
            for (name, _), (_, expected) in zip(sent, rows):
                with self.subTest(header=name):
                    if expected == "(none)":
                        self.assertNotIn(name.lower(), received)
                    else:
                        text = backticked(expected)[0].replace("{upstream port}",
                                                               str(upstream_port))
                        self.assertEqual(received.get(name.lower()), text.split(": ", 1)[1])
        finally:
            server.close()
            upstream.close()


def raw_exchange(server, data, limit=1 << 20):
    """Sends raw bytes, reads until the server closes: (status, headers, body)."""
    with socket.create_connection((server.host, server.port), timeout=WAIT_LIMIT) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        while sum(map(len, chunks)) < limit:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


# The HPACK Huffman codes of the digits (RFC 7541), enough to read a :status value.
HUFFMAN_DIGITS = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4",
                  "011011": "5", "011100": "6", "011101": "7", "011110": "8", "011111": "9"}


def hpack_int(value, prefix_bits, flags=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([flags | value])
    out = [flags | limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """A literal header field without indexing, new name, no Huffman coding."""
    return (b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value)


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        ">I", stream) + payload


def h2_status(block):
    """The :status of a response header block, when the block starts with it."""
    first = block[0]
    if first & 0x80:  # indexed: the static table's statuses
        return {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}.get(first & 0x7f)
    if first & 0x40 and 8 <= first & 0x3f <= 14 or first & 0xf0 in (0, 0x10) and 8 <= first & 0x0f <= 14:
        length_byte = block[1]
        data = block[2:2 + (length_byte & 0x7f)]
        if not length_byte & 0x80:
            return int(data.decode())
        bits = "".join(f"{b:08b}" for b in data)
        text, code = "", ""
        for bit in bits:
            code += bit
            if code in HUFFMAN_DIGITS:
                text += HUFFMAN_DIGITS[code]
                code = ""
        return int(text)
    return None


def h2_request(server, extra_headers, body=b"", authority=None, whole_reply=False):
    """One h2c (prior knowledge) POST /mcp with `extra_headers` and `body`: ("status", n) for a
    reply, or with `whole_reply` ("reply", (n, body bytes)) once it has ended; ("reset", error
    code) for RST_STREAM, ("goaway", error code) for GOAWAY. `authority` defaults to the
    server's own address."""
    authority = authority or f"127.0.0.1:{server.port}".encode()
    block = (b"\x83\x86" + b"\x04" + hpack_int(4, 7) + b"/mcp" +
             b"\x01" + hpack_int(len(authority), 7) + authority)
    for name, value in extra_headers:
        block += hpack_literal(name, value)
    frames = [h2_frame(4, 0, 0, b"")]
    chunks = [block[i:i + 16000] for i in range(0, len(block), 16000)]
    for i, chunk in enumerate(chunks):
        last = i == len(chunks) - 1
        frames.append(h2_frame(1 if i == 0 else 9, (0x4 if last else 0) |
                               (0x1 if i == 0 and not body else 0), 1, chunk))
    if body:
        frames.append(h2_frame(0, 0x1, 1, body))
    with socket.create_connection((server.host, server.port), timeout=WAIT_LIMIT) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"".join(frames))
        buf, status, reply = b"", None, b""
        while True:
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, flags = buf[3], buf[4]
                stream = int.from_bytes(buf[5:9], "big") & 0x7fffffff
                payload = buf[9:9 + length]
                buf = buf[9 + length:]
                if kind == 4 and not flags & 1:
                    s.sendall(h2_frame(4, 1, 0, b""))
                elif kind == 1 and stream == 1:
                    if flags & 0x8:  # padded
                        payload = payload[1:len(payload) - payload[0]]
                    if flags & 0x20:  # priority
                        payload = payload[5:]
                    status = h2_status(payload)
                    if not whole_reply:
                        return "status", status
                    if flags & 0x1:  # END_STREAM
                        return "reply", (status, reply)
                elif kind == 0 and stream == 1:
                    reply += payload
                    if flags & 0x1:
                        return "reply", (status, reply)
                elif kind == 3 and stream == 1:
                    return "reset", int.from_bytes(payload[:4], "big")
                elif kind == 7:
                    return "goaway", int.from_bytes(payload[4:8], "big")
            data = s.recv(65536)
            if not data:
                return "closed", None
            buf += data


class RefusalTableTest(unittest.TestCase):
    """Each row of the guide's refusal table, sent to `serve` in front of the stub upstream."""

    @classmethod
    def setUpClass(cls):
        cls.upstream = StubUpstream(slow_seconds=WAIT_LIMIT)
        # The stub's answers are waited for as long as a hang allows; the "slow" call, which the
        # stub holds until it is closed, goes to a server that gives up on it after 500 ms.
        cls.server = GuideServer(folder_policies("examples/policies"), cls.upstream.url)
        cls.impatient = GuideServer(folder_policies("examples/policies"), cls.upstream.url,
                                    timeout_ms=500)
        # An upstream address where nothing listens.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        cls.down = GuideServer(folder_policies("examples/policies"),
                               f"http://127.0.0.1:{closed_port}/mcp")
        guide = read_guide()
        cls.rows = {backticked(r[0])[0]: r for r in table_after(guide,
                                                                guide.index("<!-- refusals -->"))}

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.impatient.close()
        cls.down.close()
        cls.upstream.close()

    # Each sender returns (status, headers, body); with it goes how many requests reach the
    # upstream. What the audit holds is the row's own audit column.
    def call(self, tool="echo", headers=None, extra=(), body=None, server=None):
        server = server or self.server
        return server.request(body=body if body is not None else tool_call_body(tool, {}, 5),
                              headers=(mcp_headers(tool) if headers is None else headers)
                              + list(extra))

    def without(self, name, tool="echo"):
        return [h for h in mcp_headers(tool) if h[0] != name]

    def replaced(self, name, value, tool="echo"):
        return [(n, value if n == name else v) for n, v in mcp_headers(tool)]

    def raw(self, head, body=b""):
        return raw_exchange(self.server, head.encode("latin-1") + body)

    def get_then_delete(self):
        status, headers, body = self.server.request(method="GET")
        self.assertEqual((status, headers.get("allow"), body), (405, "POST", b""))
        return self.server.request(method="DELETE")

    def foreign_authority(self):
        kind, reply = h2_request(self.server, [(b"content-type", b"application/json")],
                                 b'{"jsonrpc":"2.0","id":5,"method":"tools/list"}',
                                 authority=b"evil.example.com", whole_reply=True)
        self.assertEqual(kind, "reply")
        status, body = reply
        return status, None, body  # HTTP/2 reply headers are not decoded here

    def control_in_identity(self, post):
        body = tool_call_body("echo", {}, 5)
        h2_headers = [(n.lower().encode(), v.encode()) for n, v in mcp_headers("echo")]
        self.assertEqual(h2_request(self.server, h2_headers + [(b"quorvane-agent-id", b"al\x7fice")],
                                    body)[0], "reset")
        head = "".join(f"{n}: {v}\r\n" for n, v in mcp_headers("echo"))
        return self.raw(post + head + "Quorvane-Agent-Id: al\x7fice\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n", body)

    def senders(self):
        host = f"127.0.0.1:{self.server.port}"
        post = f"POST /mcp HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
        return {
            "deny": (lambda: self.call("delete_file"), 0),
            "fail-closed": (lambda: self.call(extra=[("Quorvane-Principal-Id", 'Robot::"r2"')]), 0),
            "no-version": (lambda: self.call(headers=self.without("MCP-Protocol-Version")), 0),
            "old-version": (lambda: self.call(headers=self.replaced("MCP-Protocol-Version",
                                                                    "2025-06-18")), 0),
            "no-method": (lambda: self.call(headers=self.without("Mcp-Method")), 0),
            "method-mismatch": (lambda: self.call(headers=self.replaced("Mcp-Method",
                                                                        "tools/list")), 0),
            "no-name": (lambda: self.call(headers=self.without("Mcp-Name")), 0),
            "name-mismatch": (lambda: self.call(headers=self.replaced("Mcp-Name", "echo2")), 0),
            "bad-base64": (lambda: self.call(headers=self.replaced("Mcp-Name",
                                                                   "=?base64?ZWNo!!==?=")), 0),
            "bad-utf8": (lambda: self.call(headers=self.replaced("Mcp-Name",
                                                                 "=?base64?/w==?=")), 0),
            "no-tool-name": (lambda: self.call(
                headers=self.without("Mcp-Name"),
                body=b'{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}}'),
                0),
            "control-in-name": (lambda: self.call(
                headers=self.replaced("Mcp-Name", "=?base64?ZGVsZXRlX2ZpbGUA?="),
                body=tool_call_body("delete_file\u0000", {}, 5)), 0),
            "repeated-identity": (lambda: self.call(extra=[("Quorvane-Agent-Id", "alice"),
                                                           ("Quorvane-Agent-Id", "mallory")]), 0),
            "unreadable-identity": (lambda: self.call(
                extra=[("Quorvane-Principal-Id", "caf\u00e9")]), 0),
            "ambiguous-body": (lambda: self.call(
                body=b'{"jsonrpc":"2.0","id":5,"method":"tools/call",'
                     b'"params":{"name":"echo","name":"echo"}}'), 0),
            "invalid-json": (lambda: self.call(body=b'{"jsonrpc":'), 0),
            "batch": (lambda: self.call(
                body=b'[{"jsonrpc":"2.0","id":5,"method":"tools/list"}]'), 0),
            "array-form": (lambda: self.call(body=b'["2.0", 5, "tools/list"]'), 0),
            "body-too-large": (lambda: self.raw(
                post + f"Content-Length: {2 * 1024 * 1024 + 1}\r\n\r\n"), 0),
            "head-too-large": (lambda: self.raw(post + "X-Filler: " + "a" * (65 * 1024)
                                                + "\r\nContent-Length: 0\r\n\r\n"), 0),
            "too-many-fields": (lambda: self.raw(
                post + "".join(f"X-Field-{i}: a\r\n" for i in range(101))
                + "Content-Length: 0\r\n\r\n"), 0),
            "unknown-coding": (lambda: self.raw(
                post + "Transfer-Encoding: gzip, chunked\r\n\r\n", b"0\r\n\r\n"), 0),
            "control-in-header": (lambda: self.control_in_identity(post), 0),
            "unframed-body": (lambda: self.raw(
                post + "Transfer-Encoding: chunked, gzip\r\n\r\n", b"0\r\n\r\n"), 0),
            "unknown-route": (lambda: self.server.request(path="/other", body=b"{}"), 0),
            "wrong-method": (self.get_then_delete, 0),
            "foreign-host": (lambda: self.server.request(
                body=tool_call_body("echo", {}, 5), headers=mcp_headers("echo"),
                host="evil.example.com"), 0),
            "foreign-authority": (self.foreign_authority, 0),
            "foreign-target": (lambda: self.raw(
                f"POST http://evil.example.com/mcp HTTP/1.1\r\nHost: {host}\r\n"
                "Connection: close\r\nContent-Length: 2\r\n\r\n", b"{}"), 0),
            "foreign-origin": (lambda: self.call(extra=[("Origin", "null")]), 0),
            "missing-host": (lambda: raw_exchange(
                self.server, b"POST /mcp HTTP/1.1\r\nConnection: close\r\n"
                             b"Content-Length: 2\r\n\r\n{}"), 0),
            "upstream-down": (lambda: self.call(server=self.down), 0),
            "upstream-slow": (lambda: self.call("slow", server=self.impatient), 1),
        }

    def check_row(self, case, sender):
        send, reaching = sender
        _, when, status_cell, code_cell, message_cell, audit_cell = self.rows[case]
        audited = audit_decision(audit_cell)
        server = {"upstream-down": self.down, "upstream-slow": self.impatient}.get(case,
                                                                                 self.server)
        audit_before = len(server.audit_records())
        upstream_before = len(self.upstream.calls())
        status, headers, body = send()
        self.assertEqual(status, int(status_cell))
        if code_cell == "—":
            if message_cell == "(empty)":
                self.assertEqual(body, b"")
            else:
                (text,) = backticked(message_cell)
                self.assertEqual(body.decode(), text)
        else:
            if headers is not None:
                self.assertEqual(headers.get("content-type"), "application/json")
            answer = json.loads(body)
            self.assertEqual(answer["jsonrpc"], "2.0")
            self.assertEqual(answer["error"]["code"], int(code_cell))
            self.assertRegex(answer["error"]["message"],
                             template_regex(backticked(message_cell)[-1]))
            if "id `null`" in when:
                self.assertIn("id", answer)
                self.assertIsNone(answer["id"])
            elif case in ("invalid-json", "batch", "array-form"):
                self.assertNotIn("id", answer)
            else:
                self.assertEqual(answer["id"], 5)
        if case == "wrong-method":
            self.assertEqual(headers.get("allow"), "POST")
        if case == "old-version":
            self.assertEqual(answer["error"]["data"],
                             {"supported": ["2026-07-28"], "requested": "2025-06-18"})
        if audited is None:
            self.assertEqual(len(server.audit_records()), audit_before)
        else:
            record = server.wait_for_audit(audit_before + 1)[audit_before]
            self.assertEqual(record["decision"], audited, record)
        if reaching:
            self.upstream.wait_for_calls(upstream_before + reaching)
        self.assertEqual(len(self.upstream.calls()) - upstream_before, reaching)

    def test_every_row_has_a_sender(self):
        self.assertEqual(set(self.rows), set(self.senders()) | set(UNSENT_ROWS))

    def test_refusals(self):
        for case, sender in self.senders().items():
            with self.subTest(case=case):
                self.check_row(case, sender)

    def test_same_host_proxy(self):
        # A proxy in front of the loopback listener is served once it sets Host to a loopback
        # name and drops Origin; a browser's Origin passed on is refused.
        list_body = b'{"jsonrpc":"2.0","id":5,"method":"tools/list"}'
        json_type = [("Content-Type", "application/json")]
        for host, origin, status in [("localhost", None, 200), ("127.0.0.1", None, 200),
                                     (f"localhost:{self.server.port}", None, 200),
                                     ("localhost", "https://app.example.com", 403),
                                     ("mcp.example.com", None, 403)]:
            with self.subTest(host=host, origin=origin):
                extra = [("Origin", origin)] if origin else []
                before = len(self.upstream.calls())
                answer = self.server.request(body=list_body, headers=json_type + extra, host=host)
                self.assertEqual(answer[0], status)
                self.assertEqual(len(self.upstream.calls()) - before, 1 if status == 200 else 0)

    def test_identity_headers_of_other_methods(self):
        # What refuses a governed call (repeated-identity, unreadable-identity) does not stop
        # another method: it is relayed with the headers as they came, and not audited.
        audit_before = len(self.server.audit_records())
        identity = [("Quorvane-Agent-Id", "alice"), ("Quorvane-Agent-Id", "mallory"),
                    ("Quorvane-Principal-Id", "caf\u00e9")]
        status, _, _ = self.server.request(
            body=b'{"jsonrpc":"2.0","id":5,"method":"tools/list"}',
            headers=[("Content-Type", "application/json")] + identity)
        self.assertEqual(status, 200)
        received, _ = self.upstream.calls()[-1]
        self.assertEqual([(n.lower(), v) for n, v in received if n.lower().startswith("quorvane")],
                         [(n.lower(), v) for n, v in identity])
        self.assertEqual(len(self.server.audit_records()), audit_before)

    def test_zero_upstream_timeout(self):
        # upstream_timeout_ms=0 is accepted; every relayed request then fails at once, a
        # permitted tool call after its audit record.
        _, when, status_cell, code_cell, message_cell, audit_cell = self.rows["upstream-slow"]
        self.assertIn("`upstream_timeout_ms=0`", when)
        upstream = StubUpstream()
        server = GuideServer(folder_policies("examples/policies"), upstream.url, timeout_ms=0)
        try:
            for body, headers, audited in [
                    (b'{"jsonrpc":"2.0","id":5,"method":"tools/list"}',
                     [("Content-Type", "application/json")], None),
                    (tool_call_body("echo", {}, 5), mcp_headers("echo"),
                     audit_decision(audit_cell))]:
                with self.subTest(audited=audited):
                    audit_before = len(server.audit_records())
                    status, _, reply = server.request(body=body, headers=headers)
                    self.assertEqual(status, int(status_cell))
                    error = json.loads(reply)["error"]
                    self.assertEqual((error["code"], error["message"]),
                                     (int(code_cell), backticked(message_cell)[0]))
                    if audited:
                        record = server.wait_for_audit(audit_before + 1)[audit_before]
                        self.assertEqual(record["decision"], audited)
                    else:
                        self.assertEqual(len(server.audit_records()), audit_before)
            self.assertEqual(upstream.calls(), [])
        finally:
            server.close()
            upstream.close()

    def test_upstream_request_limit(self):
        # With 128 open files the limit is 32 upstream requests: 32 slow calls hold them all.
        _, when, status_cell, code_cell, message_cell, audit_cell = self.rows["upstream-busy"]
        upstream = StubUpstream(slow_seconds=WAIT_LIMIT)
        server = GuideServer(folder_policies("examples/policies"), upstream.url, open_files=128)
        try:
            import threading
            held = [threading.Thread(target=self.call, kwargs={"tool": "slow", "server": server})
                    for _ in range(32)]
            for t in held:
                t.start()
            deadline = time.monotonic() + WAIT_LIMIT
            while len(upstream.calls()) < 32 and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(len(upstream.calls()), 32)
            for n, (body, audited) in enumerate([(tool_call_body("echo", {}, 5),
                                                  audit_decision(audit_cell)),
                                                 (b'{"jsonrpc":"2.0","id":5,"method":"tools/list"}',
                                                  None)]):
                with self.subTest(audited=audited):
                    audit_before = len(server.audit_records())
                    status, headers, reply = server.request(
                        body=body, headers=mcp_headers("echo") if audited else [
                            ("Content-Type", "application/json")])
                    self.assertEqual(status, int(status_cell))
                    answer = json.loads(reply)
                    self.assertEqual((answer["id"], answer["error"]["code"],
                                      answer["error"]["message"]),
                                     (5, int(code_cell), backticked(message_cell)[0]))
                    if audited:
                        record = server.wait_for_audit(audit_before + 1)[audit_before]
                        self.assertEqual((record["decision"], record["reason"]),
                                         ("error", backticked(message_cell)[0]))
                    else:
                        self.assertEqual(len(server.audit_records()), audit_before)
            self.assertEqual(len(upstream.calls()), 32)
            self.assertIn("other methods: none", audit_cell)
            server.wait_for_log(lambda l: l["message"] == "upstream request limit reached"
                                and l["log"]["level"] == "WARN")
            upstream.release()
            for t in held:
                t.join(WAIT_LIMIT)
        finally:
            upstream.release()
            server.close()
            upstream.close()

    def test_h2_header_list_over_the_limit(self):
        _, _, status_cell, _, _, audit_cell = self.rows["h2-headers-too-large"]
        self.assertIsNone(audit_decision(audit_cell))
        upstream_before = len(self.upstream.calls())
        audit_before = len(self.server.audit_records())
        # A governed call whose header list is under the limit is relayed; over it, it is not.
        body = tool_call_body("echo", {}, 5)
        headers = [(n.lower().encode(), v.encode()) for n, v in mcp_headers("echo")]
        small = headers + [(b"x-filler-%d" % i, b"a" * 1000) for i in range(8)]
        self.assertEqual(h2_request(self.server, small, body), ("status", 200))
        self.assertEqual(len(self.upstream.calls()), upstream_before + 1)
        big = headers + [(b"x-filler-%d" % i, b"a" * 4000) for i in range(17)]  # 68 KB decoded
        kind, value = h2_request(self.server, big, body)
        if kind == "status":
            self.assertEqual(value, int(status_cell))
        else:
            self.assertEqual(kind, "reset")
        self.assertEqual(len(self.upstream.calls()), upstream_before + 1)
        self.assertEqual(len(self.server.audit_records()), audit_before + 1)


def source_text(relative):
    with open(source_path(relative), encoding="utf-8") as f:
        return f.read()


def cpp_value(expression):
    """The value of a C++ constant expression of the sources: integers, `*`, `<<`, `size_t{n}`,
    and durations as milliseconds."""
    text = re.sub(r"size_t\{(\d+)\}", r"\1", expression)
    text = re.sub(r"std::chrono::seconds\((\d+)\)", r"(\1 * 1000)", text)
    text = re.sub(r"std::chrono::milliseconds\((\d+)\)", r"\1", text)
    text = re.sub(r"(\d+)(?:ull|u)\b", r"\1", text)
    if not re.fullmatch(r"[\d\s*+<()]+", text):
        raise AssertionError(f"not a plain constant: {expression!r}")
    return eval(text)  # digits and operators only, checked above


def constant(relative, name):
    """The value of the constant `name` (`name = ...;` or `name{...}`) in a source file."""
    text = source_text(relative)
    found = re.findall(rf"\b{re.escape(name)}\s*=\s*([^;]+);", text) or re.findall(
        rf"\b{re.escape(name)}\{{([^}}]+)\}}", text)
    if len(found) != 1:
        raise AssertionError(f"{name} is set {len(found)} times in {relative}")
    return cpp_value(found[0])


def numbers_of(relative, pattern):
    """The integers a pattern's groups capture, once, in a source file."""
    found = re.findall(pattern, source_text(relative))
    if len(found) != 1:
        raise AssertionError(f"{pattern!r} is found {len(found)} times in {relative}")
    groups = found[0] if isinstance(found[0], tuple) else (found[0],)
    return [int(g) for g in groups]


UNITS = {"MiB": 1 << 20, "KiB": 1 << 10, "s": 1000, "ms": 1, "": 1}


def quantities(cell):
    """The quantities of a value cell, in order: sizes in bytes, times in milliseconds."""
    return [int(n) * UNITS[unit] for n, unit in
            re.findall(r"(?<![\w.])(\d+)(?:\s*(MiB|KiB|ms|s)\b)?", cell.replace("`", ""))]


def h2_server_settings(server):
    """What the server announces on a new h2c connection: {setting id: value} of its SETTINGS,
    and its connection window (the initial 65535 and its WINDOW_UPDATE on stream 0). Waits
    for both, within the socket's timeout."""
    settings, window = None, None
    with socket.create_connection((server.host, server.port), timeout=WAIT_LIMIT) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b""))
        buf = b""
        while settings is None or window is None:
            data = s.recv(65536)
            if not data:
                raise AssertionError("the server closed the connection")
            buf += data
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                length = int.from_bytes(buf[:3], "big")
                kind, flags = buf[3], buf[4]
                stream = int.from_bytes(buf[5:9], "big") & 0x7fffffff
                payload, buf = buf[9:9 + length], buf[9 + length:]
                if kind == 4 and not flags & 1:
                    settings = {int.from_bytes(payload[i:i + 2], "big"):
                                int.from_bytes(payload[i + 2:i + 6], "big")
                                for i in range(0, len(payload), 6)}
                elif kind == 8 and stream == 0 and window is None:
                    window = 65535 + (int.from_bytes(payload[:4], "big") & 0x7fffffff)
    return settings, window


class LimitsTest(unittest.TestCase):
    """Each value of the reference's limits table against the system."""

    # How the value of each row (found by the start of its first cell) is read off the system:
    # a list of quantities in the units of quantities(), in the order the cell gives them.
    SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 0x3, 0x4
    SETTINGS_MAX_HEADER_LIST_SIZE = 0x6
    CHECKS = {
        "request body": lambda t: [constant("pep/server/config.h", "kBodyLimit")],
        "HTTP/1.1 request head": lambda t: [constant("pep/server/config.h", "kMaxRequestHead")],
        "HTTP/2 header list": lambda t: [t.settings[LimitsTest.SETTINGS_MAX_HEADER_LIST_SIZE]],
        "HTTP/2 header fields in one header block": lambda t: [
            constant("pep/server/config.h", "kMaxHeaderFields")],
        "HTTP/1.1 header fields": lambda t: [
            constant("pep/server/config.h", "kMaxHeaderFields")],
        "HTTP/2 streams open at once": lambda t: [
            t.settings[LimitsTest.SETTINGS_MAX_CONCURRENT_STREAMS]],
        "HTTP/2 stream window": lambda t: [t.settings[LimitsTest.SETTINGS_INITIAL_WINDOW_SIZE]],
        "HTTP/2 connection window": lambda t: [t.connection_window],
        "HTTP/2 request bodies buffered": lambda t: [
            constant("pep/server/h2_connection.h", "kBufferedBodiesLimit")],
        "reply bytes one reply reads ahead": lambda t: [
            constant("pep/limits/reply_budget.h", "kReplyReadAhead"),
            constant("pep/limits/reply_budget.h", "kRelaxedReadAhead"),
            constant("pep/limits/reply_budget.h", "kConnectionRelaxedReadAhead")],
        "reply bytes held for clients": lambda t: [
            constant("pep/limits/reply_budget.h", "kDefaultReplyBudget"),
            constant("pep/limits/progress.h", "kStallBytes"),
            constant("pep/limits/progress.h", "kStallWindow")],
        "a stalled request body": lambda t: [
            constant("pep/limits/progress.h", "kStallBytes"),
            constant("pep/limits/progress.h", "kStallWindow")],
        "a request body slower than": lambda t: [
            constant("pep/limits/progress.h", "kStallWindow"),
            constant("pep/limits/body_judge.h", "kPaceFloor")],
        "`stalled, slow or costly request bodies ended to free request memory` WARN lines": lambda t: [
            constant("pep/limits/body_judge.h", "kWarningInterval")],
        "upstream requests in flight in the process": lambda t: list(reversed(numbers_of(
            "pep/upstream/upstream_shared.cpp",
            r"std::max<size_t>\((\d+), static_cast<size_t>\(files\) / (\d+)\)"))),
        "`upstream request limit reached` WARN lines": lambda t: [
            constant("pep/upstream/upstream_shared.h", "kWarningIntervalMs")],
        "upstream requests in flight for one client connection": lambda t: list(reversed(
            numbers_of("pep/upstream/upstream_shared.cpp", r"std::max<size_t>\((\d+), max_requests / (\d+)\)"))),
        "receiving a request head": lambda t: [constant("pep/server/config.h", "head")],
        "receiving a request body": lambda t: [constant("pep/server/config.h", "body")],
        "idle keep-alive connection": lambda t: [constant("pep/server/config.h", "keep_alive_idle")],
        "an HTTP/1.1 refusal that closes the connection": lambda t: [
            constant("pep/server/config.h", "kLingerBytes"),
            constant("pep/server/config.h", "kLingerTime"),
            constant("pep/server/config.h", "kMaxLingering")],
        "sending a reply": lambda t: [constant("pep/server/config.h", "send")],
        "engine decision": lambda t: [constant("runtime/engine_job.h", "kEngineCallTimeout")],
        "governed calls waiting for the engine": lambda t: [
            constant("runtime/engine_job.h", "kEngineQueueCapacity")],
        "upstream exchange": lambda t: [t.timeout_default],
        "idle pooled upstream connection": lambda t: [constant("pep/server/config.h", "upstream_idle")],
        "request memory budget": lambda t: [
            constant("pep/limits/request_budget.h", "kDefaultRequestBudget")],
        "large bodies waiting for a thread": lambda t: [
            constant("pep/limits/request_budget.h", "kDefaultPoolWaitLimit")],
        "large calls waiting for room in request memory": lambda t: [
            constant("pep/limits/request_budget.h", "kDefaultPoolWaitLimit"),
            constant("pep/mcp/call_admit.cpp", "kWholeCallWait")],
        "`whole requests refused for request memory` WARN lines": lambda t: [
            numbers_of("pep/mcp/call_admit.cpp",
                       r"kInterval = std::chrono::seconds\((\d+)\)")[0] * 1000],
        "a body the budget never refuses": lambda t: [
            constant("pep/server/read_buffer.h", "kThreadReadBuffer")],
    }

    @classmethod
    def setUpClass(cls):
        import inspect
        import quorvane_mcp
        guide = read_guide()
        cls.rows = table_after(guide, guide.index("<!-- limits -->"))
        cls.timeout_default = inspect.signature(
            quorvane_mcp.serve).parameters["upstream_timeout_ms"].default
        cls.upstream = StubUpstream()
        cls.server = GuideServer(folder_policies("examples/policies"), cls.upstream.url)
        cls.settings, cls.connection_window = h2_server_settings(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.upstream.close()

    def row(self, start):
        (row,) = [r for r in self.rows if r[0].startswith(start)]
        return row

    def test_every_row_is_checked(self):
        for limit, *_ in self.rows:
            with self.subTest(limit=limit):
                self.assertEqual(len([k for k in self.CHECKS if limit.startswith(k)]), 1)
        self.assertEqual(len(self.rows), len(self.CHECKS))

    def test_values(self):
        for start, read in self.CHECKS.items():
            with self.subTest(limit=start):
                _, value, _ = self.row(start)
                self.assertEqual(quantities(value), read(self), value)

    def test_request_body_at_the_limit(self):
        # A body of the limit is read; one byte more is refused from its Content-Length.
        (limit,) = quantities(self.row("request body")[1])
        head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n"
                "Connection: close\r\nContent-Type: application/json\r\n")
        status, _, _ = raw_exchange(self.server, (head + f"Content-Length: {limit + 1}\r\n\r\n")
                                    .encode())
        self.assertEqual(status, 413)
        request = b'{"jsonrpc":"2.0","id":5,"method":"tools/list"}'
        body = request + b" " * (limit - len(request))
        before = len(self.upstream.calls())
        status, _, reply = self.server.request(body=body,
                                               headers=[("Content-Type", "application/json")])
        self.assertEqual((status, json.loads(reply)["id"]), (200, 5))
        self.assertEqual(len(self.upstream.calls()), before + 1)


class MemoryTest(unittest.TestCase):
    """Each bound of the reference's table of what the process may hold against the constant
    that sets it."""

    # As LimitsTest.CHECKS, by the start of each row's first cell.
    CHECKS = {
        "the request budget": lambda: [
            constant("pep/limits/request_budget.h", "kDefaultRequestBudget")],
        # The large place takes a call as large as the whole budget, no larger.
        "whole calls beyond their share": lambda: [
            constant("pep/limits/request_budget.h", "kDefaultRequestBudget")],
        "reply bytes held for clients": lambda: [
            constant("pep/limits/reply_budget.h", "kDefaultReplyBudget")],
        "HTTP/1.1 bytes sent ahead": lambda: [
            constant("pep/server/read_buffer.h", "kThreadReadBuffer")],
        "HTTP/2 bytes sent ahead": lambda: [
            constant("pep/server/h2_connection.h", "kBufferedBodiesLimit"),
            constant("pep/server/h2_connection.h", "kStreamWindow"),
            constant("pep/server/h2_connection.h", "kMaxConcurrentStreams")],
        "the engine's working copies": lambda: [
            constant("runtime/engine_job.h", "kEngineQueueCapacity"),
            constant("runtime/engine_job.h", "kEngineWorkerThreads")],
        "idle connections": lambda: [constant("pep/server/config.h", "keep_alive_idle")],
    }

    @classmethod
    def setUpClass(cls):
        guide = read_guide()
        cls.rows = table_after(guide, guide.index("<!-- memory -->"))

    def test_every_row_is_checked(self):
        for what, *_ in self.rows:
            with self.subTest(what=what):
                self.assertEqual(len([k for k in self.CHECKS if what.startswith(k)]), 1)
        self.assertEqual(len(self.rows), len(self.CHECKS))

    def test_bounds(self):
        for start, read in self.CHECKS.items():
            with self.subTest(what=start):
                (row,) = [r for r in self.rows if r[0].startswith(start)]
                self.assertEqual(quantities(row[1]), read(), row[1])


class ServeParametersTest(unittest.TestCase):
    """The reference's table of `serve`'s parameters against its signature."""

    def test_parameters(self):
        import inspect
        import quorvane_mcp
        guide = read_guide()
        signature = inspect.signature(quorvane_mcp.serve)
        self.assertIn(f"`quorvane_mcp.serve{quorvane_mcp.serve.__text_signature__}`", guide)
        rows = table_after(guide, guide.index("<!-- serve-parameters -->"))
        shown = [(backticked(name)[0], default) for name, default, *_ in rows]
        expected = [(p.name, "(required)" if p.default is p.empty else f"`{p.default!r}`")
                    for p in signature.parameters.values()]
        self.assertEqual(shown, expected)
        for p in signature.parameters.values():
            self.assertEqual(p.kind, p.POSITIONAL_OR_KEYWORD)


def heading_anchors(text):
    """The anchors a Markdown renderer gives the headings of `text` (GitHub's rule)."""
    anchors = set()
    for title in re.findall(r"^#+ (.*)$", text, re.M):
        anchors.add(re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-"))
    return anchors


class DocLinksTest(unittest.TestCase):
    """Every link between the README, the guide and the reference names a file and a heading
    that exist."""

    def test_headings_follow_a_blank_line(self):
        # A heading right under a table row or a paragraph is read as more of it, not as a
        # heading, and links to its anchor lead nowhere.
        for relative in ("README.md", "docs/guide.md", "docs/reference.md"):
            with open(source_path(relative), encoding="utf-8") as f:
                lines = f.read().split("\n")
            fenced = False
            for n, line in enumerate(lines):
                if line.startswith("```"):
                    fenced = not fenced
                if fenced or not re.match(r"#+ ", line) or n == 0:
                    continue
                with self.subTest(file=relative, heading=line):
                    self.assertEqual(lines[n - 1], "", f"line {n + 1}: no blank line before it")

    def test_links(self):
        checked = 0
        for relative in ("README.md", "docs/guide.md", "docs/reference.md"):
            with open(source_path(relative), encoding="utf-8") as f:
                text = f.read()
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(file=relative, link=target):
                    path, _, anchor = target.partition("#")
                    here = source_path(relative)
                    linked = (os.path.normpath(os.path.join(os.path.dirname(here), path))
                              if path else here)
                    self.assertTrue(os.path.isfile(linked))
                    if anchor:
                        with open(linked, encoding="utf-8") as f:
                            self.assertIn(anchor, heading_anchors(f.read()))
                    checked += 1
        self.assertGreater(checked, 0)


class AuditFailureTest(unittest.TestCase):
    """The guide's word on an audit file that cannot be written: the call goes on as decided,
    and its record goes to the ERROR log."""

    def test_full_audit_file(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full to stand for a full disk")
        upstream = StubUpstream()
        server = GuideServer(folder_policies("examples/policies"), upstream.url,
                             audit_path="/dev/full")
        try:
            for n, (tool, reached, decision) in enumerate(
                    [("echo", 1, "permit"), ("delete_file", 0, "deny")], start=1):
                with self.subTest(tool=tool):
                    before = len(upstream.calls())
                    status, _, body = server.request(body=tool_call_body(tool, {}, n),
                                                     headers=mcp_headers(tool))
                    self.assertEqual(status, 200)
                    self.assertEqual("result" in json.loads(body), decision == "permit")
                    self.assertEqual(len(upstream.calls()) - before, reached)
                    line = server.wait_for_log(
                        lambda l: l["log"]["level"] == "ERROR"
                        and l["log"]["logger"] == "quorvane_audit"
                        and json.loads(l["labels"]["audit"])["json_rpc_request_id"] == str(n))
                    record = json.loads(line["labels"]["audit"])
                    self.assertEqual((record["tool"], record["decision"]), (tool, decision))
        finally:
            server.close()
            upstream.close()


class LogVolumeTest(unittest.TestCase):
    """What each level writes of a governed call, as the guide's "How much the log writes" says:
    at info three lines, one of them with the arguments; at warn none of them."""

    SECRET = "s3cr3t-7f1c"

    def call_lines(self, env, audit_path=""):
        """(the log lines one permitted call writes, the audit records). A refused foreign Host
        after the call marks the end of its lines: its WARN line is written after them."""
        upstream = StubUpstream()
        server = GuideServer(folder_policies("examples/policies"), upstream.url, env=env,
                             audit_path=audit_path)
        try:
            start = len(server.log_lines())
            status, _, _ = server.request(
                body=tool_call_body("echo", {"text": self.SECRET}, 7),
                headers=mcp_headers("echo") + [("Quorvane-Agent-Id", "alice")])
            self.assertEqual(status, 200)
            self.assertEqual(server.request(body=b"{}", host="mark.example")[0], 403)
            server.wait_for_log(
                lambda l: l.get("message") == "request to a loopback listener refused")
            lines = server.log_lines()[start:]
            end = [i for i, l in enumerate(lines)
                   if l.get("message") == "request to a loopback listener refused"][0]
            return lines[:end], server.audit_records()
        finally:
            server.close()
            upstream.close()

    def test_info(self):
        lines, records = self.call_lines({"QV_LOG": "info"})
        self.assertEqual([l["log"]["level"] for l in lines], ["INFO"] * 3)
        messages = [l["message"] for l in lines]
        self.assertTrue(messages[0].startswith("Evaluating authorization request: "), messages)
        self.assertTrue(messages[1].startswith("Authorization decision: Allow"), messages)
        self.assertEqual(messages[2], "execution_event")
        self.assertEqual([self.SECRET in json.dumps(l) for l in lines], [True, False, False])
        self.assertEqual(len(records), 1)

    def test_warn(self):
        server_info = "warn,quorvane_mcp_pep::server=info"
        lines, records = self.call_lines({"QV_LOG": server_info})
        self.assertEqual(lines, [])
        self.assertEqual([(r["tool"], r["decision"]) for r in records], [("echo", "permit")])
        self.assertNotIn(self.SECRET, json.dumps(records))
        # Without an audit file the records are INFO lines, which warn drops unless their
        # target is let through.
        for level, kept in [(server_info, 0), (server_info + ",quorvane_audit=info", 1)]:
            with self.subTest(level=level):
                lines, _ = self.call_lines({"QV_LOG": level}, audit_path=None)
                self.assertEqual([l["log"]["logger"] for l in lines], ["quorvane_audit"] * kept)
                self.assertNotIn(self.SECRET, json.dumps(lines))


# Rows sent by tests of their own: test_h2_header_list_over_the_limit, test_upstream_request_limit.
# Past the request budget and the stall rule it takes 256 MiB of bodies; the request budget
# test of the C++ suite sends them.
UNSENT_ROWS = {"h2-headers-too-large", "upstream-busy", "stalled-body", "memory-limit"}


if __name__ == "__main__":
    unittest.main()
