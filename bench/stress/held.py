"""Attacking HTTP/1.1 connections held open: each sends its first bytes without waiting, then
what the socket did not take as it takes it, or a trickle; one the server ends is counted by how
it ended and, as a hostile client keeps its number up, opened again."""
import socket
import threading
import time

from stress.wire import answered


def split_among(fn, count, parts):
    """Runs fn(share) on `parts` threads, `count` shared out among them, and waits for them."""
    threads = [threading.Thread(target=fn, args=(count // parts + (i < count % parts),))
               for i in range(parts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Held:
    def __init__(self, a, port, stop, first_bytes, ended):
        self.a, self.port, self.stop, self.first_bytes = a, port, stop, first_bytes
        self.ended = ended  # how the server ended them: the status it answered, or "closed"
        self.socks = []  # None once the server has ended one
        self.opened = 0
        self.unsent = {}  # what the kernel has not taken yet of a connection's bytes
        self.lock = threading.Lock()

    def push(self, s, data):
        """Sends without waiting: what the socket cannot take now is sent at the next push."""
        data = self.unsent.pop(s, b"") + data
        try:
            n = s.send(data)
        except BlockingIOError:
            n = 0
        if n < len(data):
            self.unsent[s] = data[n:]

    def open(self):
        """One more attacking connection, within a bound on the whole run."""
        with self.lock:
            if self.opened >= 5 * self.a.connections:
                return None
            self.opened += 1
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.setblocking(False)
            self.push(s, self.first_bytes)
            return s
        except OSError:
            return None

    def end_of(self, i):
        status = answered(self.socks[i])
        if status is not None:
            self.socks[i].close()
            self.socks[i] = None
            with self.lock:
                self.ended[status] = self.ended.get(status, 0) + 1
        return status

    def trickler(self):
        """Every --trickle seconds, --trickle-bytes more on each connection the server has not
        ended; an ended one is opened again unless --no-reopen."""
        a = self.a
        while not self.stop.wait(a.trickle):
            for i, s in enumerate(self.socks):
                if s is not None and self.end_of(i) is None:
                    try:
                        self.push(s, b" " * a.trickle_bytes)
                    except OSError:
                        self.end_of(i)
                if self.socks[i] is None and not self.stop.is_set() and not a.no_reopen:
                    self.socks[i] = self.open()

    def open_all(self, pep, t_start):
        """Opens --connections at the rate they can be, by a few threads (each connect waits for
        the server's accept), then sends what the sockets did not take at once as they take it,
        until --seconds after `t_start`."""
        a = self.a

        def opener(share):
            for _ in range(share):
                if pep.poll() is not None or time.monotonic() - t_start > a.seconds:
                    break
                s = self.open()
                with self.lock:
                    self.socks.append(s)
        split_among(opener, a.connections, 4)
        print(f"{sum(s is not None for s in self.socks)} connections open after "
              f"{time.monotonic() - t_start:.1f} s")
        while time.monotonic() < t_start + a.seconds and pep.poll() is None:
            for s in [s for s in self.socks if s is not None and s in self.unsent]:
                try:
                    self.push(s, b"")
                except OSError:
                    self.unsent.pop(s, None)
            time.sleep(0.25)
        print(f"bytes the sockets had not taken at the end: {sum(map(len, self.unsent.values()))}")

    def close(self):
        for i, s in enumerate(self.socks):
            if s is not None and self.end_of(i) is None:
                s.close()
        self.unsent.clear()
