#!/usr/bin/env python3
"""What an idle connection costs (a benchmark, not a test).

Starts a trivial upstream; then, for each protocol, the enforcement point in front of it
(pep_bench_server) and, when installed, nginx as a reverse proxy to the same upstream (4 workers,
as bench/pep_load.sh runs it), each fresh for its round. Each round opens COUNT connections from
this process and leaves them idle:
  h2c    the client preface and an empty SETTINGS, the server's SETTINGS read and acknowledged;
  http1  one keep-alive request each (POST /mcp, tools/list), sent one at a time, its answer read.
Prints the server's resident memory (all its processes) before and with the connections open,
and the growth per connection; and, as the floor of an idle h2c connection, what COUNT nghttp2
server sessions alone take after the same preface and SETTINGS (through ctypes, in this process). The connections are reset (SO_LINGER 0) before the next round,
so that no TIME_WAIT is left to run out of ports.

  bench/idle_connections.py [--count N] [--server PATH] [--no-nginx]

Raises this process's descriptor limit to its hard limit, and the servers' too. Stops by itself:
each connection has 5 s to be answered, the whole run a time limit (--deadline, 300 s).
"""
import argparse
import ctypes
import ctypes.util
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = 4


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def wait_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def open_h2c(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(PREFACE + frame(SETTINGS, 0, 0))
    while True:  # until the server's own SETTINGS (not an ACK)
        head = read_exact(s, 9)
        length = int.from_bytes(head[:3], "big")
        read_exact(s, length)
        if head[3] == SETTINGS and not head[4] & 1:
            s.sendall(frame(SETTINGS, 1, 0))
            return s


BODY = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'


def open_http1(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:%d\r\ncontent-type: application/json\r\n"
              b"content-length: %d\r\n\r\n%s" % (port, len(BODY), BODY))
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        got += chunk
    head, _, rest = got.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError("answer: " + head.split(b"\r\n")[0].decode())
    lower = head.lower()
    if b"content-length:" in lower:
        n = int(lower.split(b"content-length:")[1].split(b"\r\n")[0])
        while len(rest) < n:
            rest += s.recv(65536)
    else:  # chunked: until the last chunk
        while not rest.endswith(b"0\r\n\r\n"):
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside the answer")
            rest += chunk
    return s


def nghttp2_alone(count):
    """Bytes one nghttp2 server session takes after the preface and SETTINGS, measured in this
    process: the floor of an idle h2c connection, whatever holds it. None without libnghttp2."""
    try:
        ng = ctypes.CDLL(ctypes.util.find_library("nghttp2") or "libnghttp2.so.14")
    except OSError:
        return None

    class Entry(ctypes.Structure):
        _fields_ = [("settings_id", ctypes.c_int32), ("value", ctypes.c_uint32)]

    cbs = ctypes.c_void_p()
    ng.nghttp2_session_callbacks_new(ctypes.byref(cbs))
    # The relay's settings: 128 streams, a 64 KiB stream window, a 64 KiB header list.
    iv = (Entry * 3)(Entry(3, 128), Entry(4, 65536), Entry(6, 65536))
    data = ctypes.c_void_p()
    hello = PREFACE + frame(SETTINGS, 0, 0)
    ng.nghttp2_session_mem_recv.restype = ctypes.c_ssize_t
    ng.nghttp2_session_mem_send.restype = ctypes.c_ssize_t
    sessions = []
    before = rss_kb([os.getpid()])
    for _ in range(count):
        s = ctypes.c_void_p()
        ng.nghttp2_session_server_new(ctypes.byref(s), cbs, None)
        ng.nghttp2_submit_settings(s, 0, iv, 3)
        ng.nghttp2_session_mem_recv(s, hello, len(hello))
        while ng.nghttp2_session_mem_send(s, ctypes.byref(data)) > 0:
            pass
        sessions.append(s)
    grown = (rss_kb([os.getpid()]) - before) * 1024 / count
    for s in sessions:
        ng.nghttp2_session_del(s)
    ng.nghttp2_session_callbacks_del(cbs)
    return grown


def measure(name, proto, port, pids_of, count, deadline):
    opener = open_h2c if proto == "h2c" else open_http1
    time.sleep(0.5)
    before = rss_kb(pids_of())
    socks = []
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                print(f"{name} {proto}: out of time after {len(socks)} connections", file=sys.stderr)
                break
            socks.append(opener(port))
        time.sleep(2)  # what the server does after the last one settles
        after = rss_kb(pids_of())
        n = len(socks)
        per = (after - before) * 1024 / n if n else 0
        print(f"{name:<8} {proto:<6} {n:>7} {before / 1024:>10.1f} {after / 1024:>10.1f} "
              f"{(after - before) / 1024:>+10.1f} {per:>12.0f}", flush=True)
    finally:
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
    time.sleep(1)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--server", default=os.path.join(root, os.environ.get("QV_BUILD_DIR", "build"),
                                                     "pep", "pep_bench_server"))
    ap.add_argument("--no-nginx", action="store_true")
    ap.add_argument("--deadline", type=float, default=300)
    ap.add_argument("--pep-port", type=int, default=18090)
    ap.add_argument("--upstream-port", type=int, default=18091)
    ap.add_argument("--nginx-port", type=int, default=18092)
    ap.add_argument("--nginx-h2c-port", type=int, default=18093)
    args = ap.parse_args()
    deadline = time.monotonic() + args.deadline
    limit = raise_nofile()
    if args.count + 100 > limit:
        sys.exit(f"descriptor limit {limit} is below {args.count} connections")
    work = tempfile.mkdtemp()
    procs = []

    def start(cmd):
        p = subprocess.Popen(cmd, preexec_fn=raise_nofile, stdout=subprocess.DEVNULL)
        procs.append(p)
        return p

    def stop(p, sig=signal.SIGINT):
        p.send_signal(sig)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        procs.remove(p)

    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    have_nginx = not args.no_nginx and os.access(nginx_bin, os.X_OK)
    conf = os.path.join(work, "nginx", "nginx.conf")
    if have_nginx:
        os.makedirs(os.path.join(work, "nginx"))
        with open(conf, "w") as f:
            f.write(f"""worker_processes 4;
worker_rlimit_nofile {limit};
daemon off;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/error.log warn;
events {{ worker_connections {args.count + 1000}; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx/body;
  proxy_temp_path {work}/nginx/proxy;
  upstream mcp_upstream {{ server 127.0.0.1:{args.upstream_port}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{args.nginx_port};
    listen 127.0.0.1:{args.nginx_h2c_port} http2;
    location / {{
      proxy_pass http://mcp_upstream;
      proxy_http_version 1.1;
      proxy_set_header Host 127.0.0.1:{args.upstream_port};
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
}}
""")

    # Each round has a server of its own, fresh: memory a round's connections leave behind in
    # the allocator would hide the next round's growth.
    def relay_round(proto):
        pep = start([args.server, "--pep-only", f"127.0.0.1:{args.pep_port}",
                     f"127.0.0.1:{args.upstream_port}", os.path.join(work, "audit.jsonl")])
        try:
            if not wait_port(args.pep_port, deadline):
                sys.exit("the relay does not listen")
            measure("relay", proto, args.pep_port, lambda: [pep.pid], args.count, deadline)
        finally:
            stop(pep)

    def nginx_round(proto):
        nginx = start([nginx_bin, "-e", os.path.join(work, "nginx", "error.log"), "-c", conf])
        try:
            port = args.nginx_h2c_port if proto == "h2c" else args.nginx_port
            if not wait_port(port, deadline):
                sys.exit("nginx does not listen")
            measure("nginx", proto, port, lambda: [nginx.pid] + children(nginx.pid), args.count,
                    deadline)
        finally:
            stop(nginx, signal.SIGQUIT)

    try:
        start([args.server, "--upstream-only", f"127.0.0.1:{args.upstream_port}"])
        if not wait_port(args.upstream_port, deadline):
            sys.exit("the upstream does not listen")
        print(f"{args.count} idle connections each; resident memory of the server's processes")
        print(f"{'server':<8} {'proto':<6} {'conns':>7} {'before MB':>10} {'open MB':>10} "
              f"{'growth MB':>10} {'bytes/conn':>12}")
        alone = nghttp2_alone(args.count)
        if alone is not None:
            print(f"{'nghttp2':<8} {'h2c':<6} {args.count:>7} {'':>10} {'':>10} {'':>10} "
                  f"{alone:>12.0f}  (its server sessions alone, in this process)")
        for proto in ("h2c", "http1"):
            relay_round(proto)
            if have_nginx:
                nginx_round(proto)
    finally:
        for p in list(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
