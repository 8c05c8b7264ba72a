#!/usr/bin/env python3
"""Which replies a slow client gets whole within `upstream_timeout_ms` (not a test).

Starts an upstream that answers every POST /mcp at once with a JSON-RPC result of --sizes MiB,
and quorvane_mcp.serve in front of it with --timeout-ms, on 127.0.0.1 with ports of the
system's choosing. For each size, a client sends one tools/list over HTTP/1.1 and reads its
reply at --rate bytes a second, with the kernel's default socket buffers (or --rcvbuf).

Prints, for each size: the bytes read, whether the reply came whole or was cut, and when. The
upstream exchange ends when the enforcement point has read the upstream's last byte; by then
the client has read rate x time, and the rest sits in the reply's read-ahead (4 MiB) and the
kernel's buffers between the two (the server's send buffer, the client's receive buffer), whose
sizes the kernel tunes: a reply larger than their sum plus rate x timeout is cut.

  bench/slow_reader_cut.py [--build build] [--sizes 12,16,20,24] [--rate 1000000]
"""
import argparse
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_net import free_port, stop_server, wait_listening


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    size = 0

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        head = b'{"jsonrpc":"2.0","id":1,"result":{"text":"'
        tail = b'"}}'
        body_len = Upstream.size
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(body_len))
        self.end_headers()
        try:
            self.wfile.write(head)
            left = body_len - len(head) - len(tail)
            chunk = b"x" * 65536
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
            self.wfile.write(tail)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a cut reply resets the upstream's connection: expected here


def slow_read(port, size, rate, rcvbuf):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    body = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
    s.sendall(b"POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
              b"accept: application/json, text/event-stream\r\n"
              b"content-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    start = time.monotonic()
    got = bytearray()
    slice_bytes = max(1, int(rate / 100))  # what the client takes each 10 ms
    s.settimeout(30)
    ended = False
    while True:
        due = start + len(got) / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        try:
            chunk = s.recv(slice_bytes)
        except OSError:
            chunk = b""
        if not chunk:
            ended = True
            break
        got += chunk
        head_end = got.find(b"\r\n\r\n")
        if head_end >= 0:
            head = got[:head_end].decode("latin-1").lower()
            if "content-length:" in head:
                length = int(head.split("content-length:")[1].split("\r\n")[0])
                if len(got) - head_end - 4 >= length:
                    break
            elif got.endswith(b"\r\n0\r\n\r\n"):
                break
    took = time.monotonic() - start
    s.close()
    head = bytes(got[:got.find(b"\r\n\r\n")]).decode("latin-1")
    status = head.split("\r\n")[0] if head else "(no head)"
    chunked = "transfer-encoding: chunked" in head.lower()
    whole = not ended or (chunked and got.endswith(b"\r\n0\r\n\r\n"))
    return status, len(got), whole, took


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--sizes", default="12,16,20,24", help="reply sizes in MiB")
    parser.add_argument("--rate", type=float, default=1_000_000.0, help="bytes a second")
    parser.add_argument("--timeout-ms", type=int, default=5000)
    parser.add_argument("--rcvbuf", type=int, default=0,
                        help="the client's SO_RCVBUF in bytes (0: the kernel's tuning)")
    args = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = args.build if os.path.isabs(args.build) else os.path.join(root, args.build)
    up_port, pep_port = free_port(), free_port()
    upstream = QuietServer(("127.0.0.1", up_port), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), QV_LOG="error")
        pep = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], 'bench', "
             "audit_path=sys.argv[3], upstream_timeout_ms=int(sys.argv[4]))",
             f"127.0.0.1:{pep_port}", f"http://127.0.0.1:{up_port}/mcp",
             os.path.join(tmp, "audit.jsonl"), str(args.timeout_ms)],
            env=env, stdout=subprocess.DEVNULL)
        try:
            if not wait_listening(pep_port):
                print("the enforcement point did not listen", file=sys.stderr)
                return 1
            for mib in (int(x) for x in args.sizes.split(",")):
                Upstream.size = mib << 20
                status, n, whole, took = slow_read(pep_port, Upstream.size, args.rate, args.rcvbuf)
                print(f"{mib} MiB at {args.rate / 1e6:g} MB/s, upstream_timeout_ms "
                      f"{args.timeout_ms}: {status}, {n} bytes read in {took:.1f} s, "
                      f"{'whole' if whole else 'cut'}", flush=True)
        finally:
            stop_server(pep)
            upstream.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
