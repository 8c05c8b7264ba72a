"""fin: each client sends one large call, ends its side (FIN) without reading, and opens a new
connection for the next, for --seconds."""
import socket
import threading

from stress.flood import FloodAttack
from stress.wire import large_body, raw_call


class Fin(FloodAttack):
    name = "fin"

    def threads(self, flood):
        request = raw_call(large_body(flood.a.keys))
        return [threading.Thread(target=self.client, args=(flood, request))
                for _ in range(flood.a.clients)]

    def client(self, flood, request):
        while not flood.stop.is_set() and flood.take():
            try:
                s = socket.create_connection(("127.0.0.1", flood.port), timeout=10)
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                s.close()
            except OSError:
                if flood.pep.poll() is not None:
                    return
            with flood.lock:
                flood.calls += 1

    def what(self, a, flood):
        return (f"{a.clients} clients sending a {len(large_body(a.keys))}-byte governed call "
                "and ending their side")
