"""A minimal h2c client: frames written by hand, fields as HPACK literals."""
import socket
import struct
import time

from stress.wire import HEADERS, SMALL, governed_call_of

H2_ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
             5: "STREAM_CLOSED", 7: "REFUSED_STREAM", 8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}
# The :status values of the static table, by the byte that names them.
H2_STATUS = {0x88: "200", 0x89: "204", 0x8a: "206", 0x8b: "304", 0x8c: "400", 0x8d: "404",
             0x8e: "500"}


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def frames(data):
    """The whole frames at the front of `data` as (kind, flags, stream, payload), and the bytes
    of the next one not yet whole."""
    out, at = [], 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        if at + 9 + length > len(data):
            break
        out.append((data[at + 3], data[at + 4],
                    int.from_bytes(data[at + 5:at + 9], "big") & 0x7fffffff,
                    data[at + 9:at + 9 + length]))
        at += 9 + length
    return out, data[at:]


def hpack_literal(name, value):
    # Literal without indexing, new name, no Huffman coding; every length here is below 127.
    return bytes([0, len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


def hpack_int(first, prefix_bits, value):
    """An HPACK integer with a `prefix_bits` prefix, its first byte's other bits `first`."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = [first | top], value - top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def h2_open(port, timeout=10):
    """An h2c connection past the prefaces: the server's SETTINGS read and acknowledged."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0))
    # The server's SETTINGS come first; acknowledging them puts its windows in force.
    s.recv(65536)
    s.sendall(h2_frame(4, 1, 0))
    return s


def h2_request_block(fields):
    return b"".join(hpack_literal(n, v) for n, v in
                    [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"),
                     (":path", "/mcp")] + fields)


def h2_data(sid, data, end):
    """`data` as DATA frames of at most 16,384 bytes (the default frame size)."""
    pieces = [data[at:at + 16384] for at in range(0, len(data), 16384)] or [b""]
    return b"".join(h2_frame(0, 1 if end and i == len(pieces) - 1 else 0, sid, piece)
                    for i, piece in enumerate(pieces))


class Reply:
    """What the server answers stream 1 of a client's connection, fed its frames one by one."""

    def __init__(self):
        self.status, self.body = None, b""

    def take(self, kind, flags, sid, payload):
        """The call's outcome once the stream has ended: its status, "no result", "reset" with the
        RST_STREAM's code; None while it goes on."""
        if sid != 1:
            return None
        if kind == 1 and self.status is None:
            # The server's first field is :status, indexed from the static table or literal.
            self.status = int(H2_STATUS[payload[0]]) if payload[0] in H2_STATUS else "literal"
        if kind == 0:
            self.body += payload
        if kind == 3:
            return "reset", int.from_bytes(payload[:4], "big")
        if kind in (0, 1) and flags & 1:
            return (self.status if self.status != 200 or b'"result"' in self.body
                    else "no result"), None
        return None


def h2_small_call(port, limit=30.0):
    """One small governed call on a new h2c connection: (status, seconds) or (error, seconds)."""
    t0 = time.monotonic()
    try:
        s = h2_open(port, timeout=limit)
        s.sendall(h2_frame(1, 4, 1, h2_request_block(list(HEADERS.items()))) +
                  h2_data(1, SMALL, True))
        data, reply = b"", Reply()
        while time.monotonic() - t0 < limit:
            got = s.recv(65536)
            if not got:
                break
            whole, data = frames(data + got)
            for frame in whole:
                ended = reply.take(*frame)
                if ended is not None:
                    s.close()
                    return ended[0], time.monotonic() - t0
        s.close()
        return "unanswered", time.monotonic() - t0
    except OSError as e:
        return type(e).__name__, time.monotonic() - t0


def h2_call_in_two(port, size, limit=30.0):
    """A governed call of `size` bytes on a new h2c connection, its body in two pieces 0.05 s
    apart, each sent as the server's windows allow: its status, "reset", or what went wrong."""
    payload = governed_call_of(size)
    t0 = time.monotonic()
    try:
        s = h2_open(port, timeout=limit)
        s.sendall(h2_frame(1, 4, 1, h2_request_block(list(HEADERS.items()))))
        # The server's stream window; its connection window (raised as it starts, with a
        # WINDOW_UPDATE that h2_open passes over) holds several such streams.
        window, data, reply, sent = 65536, b"", Reply(), 0
        halves = [len(payload) // 2, len(payload)]
        while time.monotonic() - t0 < limit:
            goal = halves[0] if time.monotonic() - t0 < 0.05 else halves[1]
            while sent < goal and window > 0:
                n = min(goal - sent, 16384, window)
                s.sendall(h2_frame(0, 1 if sent + n == len(payload) else 0, 1,
                                   payload[sent:sent + n]))
                sent, window = sent + n, window - n
            s.settimeout(0.05 if sent < len(payload) else limit)
            try:
                got = s.recv(65536)
            except socket.timeout:
                continue
            if not got:
                break
            whole, data = frames(data + got)
            for kind, flags, sid, frame in whole:
                if kind == 8 and sid == 1:
                    window += int.from_bytes(frame[:4], "big") & 0x7fffffff
                ended = reply.take(kind, flags, sid, frame)
                if ended is not None:
                    s.close()
                    if ended[0] == "reset":
                        return "REFUSED_STREAM" if ended[1] == 7 else f"reset {ended[1]}"
                    return ended[0]
        s.close()
        return "unanswered"
    except OSError as e:
        return type(e).__name__


def h2_refused_streams(sock):
    """Counts the RST_STREAM frames with REFUSED_STREAM the server has sent so far."""
    sock.setblocking(False)
    data = b""
    try:
        while True:
            got = sock.recv(1 << 20)
            if not got:
                break
            data += got
    except OSError:
        pass
    return sum(1 for kind, _, _, payload in frames(data)[0]
               if kind == 3 and int.from_bytes(payload[:4], "big") == 7)
