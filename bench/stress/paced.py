"""Bodies sent at a steady pace, over HTTP/1.1 and over h2c within the server's windows, each
driven by tick(dt) from one loop."""
import socket
import struct

from stress.h2 import H2_ERRORS, H2_STATUS, frames, h2_data, h2_frame, h2_request_block
from stress.wire import HEADERS, answered, declared_head


class Paced:
    """What a body may send: `head_start` bytes at once, then `rate` bytes a second, with at most
    a second's worth kept back while the socket or a window holds it up."""

    def __init__(self, head_start, rate):
        self.credit, self.rate = float(head_start), rate

    def grow(self, dt):
        if self.credit < self.rate:
            self.credit = min(self.credit + self.rate * dt, float(self.rate))

    def take(self, n):
        self.credit -= n


class NonBlocking:
    """A non-blocking socket with what it has not taken yet of the bytes sent on it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)
        self.out = b""
        self.closed = False
        self.sent_bytes = 0

    def flush(self):
        if self.out and not self.closed:
            try:
                n = self.sock.send(self.out)
            except BlockingIOError:
                return
            except OSError:
                self.closed = True
                return
            self.out = self.out[n:]
            self.sent_bytes += n

    def close(self):
        self.closed = True
        self.sock.close()


class H1Body(NonBlocking):
    """One HTTP/1.1 request whose body is sent at a steady pace; done once the server answers or
    closes, with how it ended in `outcome`."""

    def __init__(self, port, payload, head_start, rate):
        super().__init__(port)
        self.payload = payload
        start = min(head_start, len(payload))
        self.out = declared_head(len(payload)) + payload[:start]
        self.sent = start
        self.pace = Paced(0, rate)
        self.outcome = None

    def tick(self, dt):
        self.outcome = answered(self.sock)
        if self.outcome is not None:
            self.close()
            return
        self.pace.grow(dt)
        n = min(int(self.pace.credit), len(self.payload) - self.sent)
        if not self.out and n > 0:
            self.out = self.payload[self.sent:self.sent + n]
            self.sent += n
            self.pace.take(n)
        self.flush()
        if self.closed:
            self.outcome = "closed"


class H2Bodies(NonBlocking):
    """One h2c connection whose `streams` streams each send `payload` at a steady pace, within the
    server's windows; a stream the server ends is replaced by a new one (while `may_open` allows).
    How each stream ended goes to `ended`; done once the connection has closed."""

    def __init__(self, port, streams, payload, head_start, rate, ended, may_open):
        super().__init__(port)
        self.want, self.payload, self.head_start, self.rate = streams, payload, head_start, rate
        self.ended, self.may_open = ended, may_open
        # Our own windows as large as they go: the server's answers never wait for this client.
        self.out = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                    h2_frame(4, 0, 0, struct.pack(">HI", 4, 0x7fffffff)) +
                    h2_frame(8, 0, 0, struct.pack(">I", 0x7fffffff - 65535)))
        self.block = h2_request_block(list(HEADERS.items()) +
                                      [("content-length", str(len(payload)))])
        self.inbuf = b""
        self.conn_window, self.initial = 65535, 65535
        self.streams = {}  # id -> {"sent", "window", "pace", "status"}
        self.next_id = 1
        self.goaway = False

    def end_stream(self, sid, how):
        if self.streams.pop(sid, None) is not None:
            self.ended[how] = self.ended.get(how, 0) + 1

    def read(self):
        while not self.closed:
            try:
                got = self.sock.recv(1 << 16)
            except BlockingIOError:
                break
            except OSError:
                got = b""
            if not got:
                self.close()
                break
            self.inbuf += got
        whole, self.inbuf = frames(self.inbuf)
        for kind, flags, sid, payload in whole:
            self.take(kind, flags, sid, payload)

    def take(self, kind, flags, sid, payload):
        if kind == 4 and not flags & 1:  # SETTINGS: applied, then acknowledged
            for i in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[i:i + 6])
                if ident == 4:
                    for st in self.streams.values():
                        st["window"] += value - self.initial
                    self.initial = value
            self.out += h2_frame(4, 1, 0)
        elif kind == 8 and len(payload) == 4:  # WINDOW_UPDATE
            inc = int.from_bytes(payload, "big") & 0x7fffffff
            if sid == 0:
                self.conn_window += inc
            elif sid in self.streams:
                self.streams[sid]["window"] += inc
        elif kind == 6 and not flags & 1:  # PING
            self.out += h2_frame(6, 1, 0, payload)
        elif kind == 3 and len(payload) == 4:  # RST_STREAM
            code = int.from_bytes(payload, "big")
            self.end_stream(sid, "h2 reset " + H2_ERRORS.get(code, str(code)))
        elif kind == 7:  # GOAWAY: the streams past its last one were never taken
            self.goaway = True
            last = int.from_bytes(payload[:4], "big") & 0x7fffffff if len(payload) >= 8 else 0
            code = int.from_bytes(payload[4:8], "big") if len(payload) >= 8 else 0
            for s in [s for s in self.streams if s > last]:
                self.end_stream(s, "h2 GOAWAY " + H2_ERRORS.get(code, str(code)))
        elif kind in (0, 1) and sid in self.streams:
            st = self.streams[sid]
            if kind == 1 and st["status"] is None and payload:
                st["status"] = H2_STATUS.get(payload[0], "literal")
            if flags & 1:  # the server's answer is whole: this client lets the stream go
                self.out += h2_frame(3, 0, sid, struct.pack(">I", 8))
                self.end_stream(sid, f"h2 answered {st['status']}")

    def new_stream(self, sid):
        """The head, the body and the pace of stream `sid` as it opens."""
        return self.block, self.payload, Paced(self.head_start, self.rate)

    def tick(self, dt):
        self.read()
        if self.closed:
            for sid in list(self.streams):
                self.end_stream(sid, "h2 connection closed")
            return
        while not self.goaway and len(self.streams) < self.want and self.may_open():
            sid, self.next_id = self.next_id, self.next_id + 2
            block, payload, pace = self.new_stream(sid)
            self.out += h2_frame(1, 4, sid, block)
            self.streams[sid] = {"sent": 0, "window": self.initial, "status": None,
                                 "pace": pace, "payload": payload}
        self.head_start = 0  # only the connection's first streams have one
        if len(self.out) < (1 << 18):  # nothing more while the socket is behind
            for sid, st in self.streams.items():
                st["pace"].grow(dt)
                n = min(int(st["pace"].credit), st["window"], self.conn_window,
                        len(st["payload"]) - st["sent"])
                if n <= 0:
                    continue
                end = st["sent"] + n == len(st["payload"])
                self.out += h2_data(sid, st["payload"][st["sent"]:st["sent"] + n], end)
                st["sent"] += n
                st["window"] -= n
                self.conn_window -= n
                st["pace"].take(n)
        self.flush()
