"""The calls the attacks and their innocents send, and the HTTP/1.1 clients that send them."""
import http.client
import json
import socket
import time

HEADERS = {
    "content-type": "application/json",
    "accept": "application/json, text/event-stream",
    "mcp-protocol-version": "2026-07-28",
    "mcp-method": "tools/call",
    "mcp-name": "echo",
}
DECLARED = 2 * 1024 * 1024  # the body limit

SMALL = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                    "params": {"name": "echo", "arguments": {"text": "hi"}}}).encode()
SMALL_UNGOVERNED = json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/list"}).encode()


def tools_call(rpc_id, arguments):
    """A governed echo call whose arguments object holds `arguments` (its members, as text)."""
    return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"echo",'
            '"arguments":{' % rpc_id + arguments + '}}}').encode()


def large_body(keys):
    # 27 bytes a member: "k0000001":"vvvvvvvvvvvvv",
    return tools_call(1, ",".join(f'"k{i:07d}":"{"v" * 13}"' for i in range(keys)))


def governed_call_of(size, rpc_id=4):
    """A governed call of about `size` bytes whose argument is one long string."""
    bare = len(tools_call(rpc_id, '"text":""'))
    return tools_call(rpc_id, '"text":"' + "t" * max(0, size - bare) + '"')


def nested_call(rpc_id=1, depth=100, count=9851):
    """A governed call of 1.99 MB whose arguments hold `count` arrays nested `depth` deep."""
    one = "[" * depth + "1" + "]" * depth
    return tools_call(rpc_id, '"a":[' + ",".join([one] * count) + "]")


def declared_head(length, fields=""):
    """A governed request head declaring a body of `length` bytes, with `fields` (each ending
    in CRLF) before its content-length."""
    head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n" + "".join(
        f"{k}: {v}\r\n" for k, v in HEADERS.items())
    return (head + fields + f"content-length: {length}\r\n\r\n").encode()


def raw_call(body):
    return declared_head(len(body)) + body


def unfinished_head(size):
    """A governed request head of `size` bytes that never ends: its last field goes on."""
    head = declared_head(DECLARED)[:-2] + b"x-pad: "
    return head + b"p" * max(0, size - len(head))


def post(conn, body):
    conn.request("POST", "/mcp", body=body, headers=HEADERS)
    r = conn.getresponse()
    data = r.read()
    return r.status, data


def h1_small_call(port, limit=30.0):
    """One small governed call on a new HTTP/1.1 connection: (status, seconds)."""
    t0 = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
        status, data = post(conn, SMALL)
        conn.close()
        return (status if b'"result"' in data or status != 200 else "no result"), \
            time.monotonic() - t0
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__, time.monotonic() - t0


def h1_call_in_two(port, size, limit=30.0):
    """A governed call of `size` bytes on a new HTTP/1.1 connection, its head and first half sent
    apart from the rest (0.05 s later): its status, "no result", or the error's name."""
    payload = governed_call_of(size)
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=limit)
        s.sendall(declared_head(len(payload)) + payload[:len(payload) // 2])
        time.sleep(0.05)
        s.sendall(payload[len(payload) // 2:])
        r = http.client.HTTPResponse(s)
        r.begin()
        data = r.read()
        s.close()
        return r.status if r.status != 200 or b'"result"' in data else "no result"
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__


def upload(port, payload, t0, rate=300_000, limit=30.0, piece=30_000):
    """Sends `payload` on a new HTTP/1.1 connection at `rate` bytes a second from `t0`
    (time.monotonic()) on, in pieces: the server's answer as (status, body). One that ends the
    upload before its end is still read: what it answered, if anything, tells why."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(declared_head(len(payload)))
        try:
            for at in range(0, len(payload), piece):
                s.sendall(payload[at:at + piece])
                time.sleep(max(0.0, t0 + (at + piece) / rate - time.monotonic()))
        except OSError:
            pass
        r = http.client.HTTPResponse(s)
        r.begin()
        return r.status, r.read()


def answered(s):
    """The status the server answered an attacking HTTP/1.1 connection with, if it has."""
    try:
        got = s.recv(65536, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return None
    except OSError:
        return "closed"
    if not got:
        return "closed"
    if not got.startswith(b"HTTP/1.1 "):
        return "other"
    return got[9:12].decode(errors="replace") + (" -32001" if b"-32001" in got else "")


def keep_calling(port, body, take, count, conns=None, stop=None):
    """Calls of `body` one after another on one keep-alive connection while take() allows, each
    counted by count("relayed" | "refused" | "failed"); a connection that fails is opened again,
    each one put in `conns` when given. A failure once `stop` is set ends it."""
    def opened():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        if conns is not None:
            conns.append(conn)
        return conn
    conn = opened()
    while take():
        try:
            status, data = post(conn, body)
            key = "relayed" if status == 200 and b'"result"' in data else "refused"
        except (OSError, http.client.HTTPException):
            if stop is not None and stop.is_set():
                break  # dropped on purpose: the flood ends
            key = "failed"
            conn.close()
            conn = opened()
        count(key)
    conn.close()
