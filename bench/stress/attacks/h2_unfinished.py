"""h2-unfinished: --connections h2c connections each open 128 streams and send --h2-body-bytes
(64,000; at most 65,535, the default stream window) of a body they never finish, hold them for
--seconds, then close."""
import time

from stress.flood import FloodAttack
from stress.h2 import h2_data, h2_frame, h2_open, h2_refused_streams, h2_request_block


class H2Unfinished(FloodAttack):
    name = "h2-unfinished"

    def connection(self, a, port):
        """One h2c connection whose streams each send --h2-body-bytes of a body and stop."""
        s = h2_open(port)
        block = h2_request_block([("content-type", "application/json")])
        body = b" " * a.h2_body_bytes
        s.sendall(b"".join(h2_frame(1, 4, 1 + 2 * i, block) + h2_data(1 + 2 * i, body, False)
                           for i in range(128)))  # END_HEADERS, no END_STREAM
        return s

    def drive(self, flood):
        """Opens the connections, holds them for --seconds, then counts the streams refused."""
        socks = []
        try:
            for _ in range(flood.a.connections):
                if flood.pep.poll() is not None:
                    break
                socks.append(self.connection(flood.a, flood.port))
                flood.calls += 128
        except OSError as e:
            print(f"opening the h2 connections stopped: {e}")
        time.sleep(flood.a.seconds)
        flood.refused = sum(h2_refused_streams(s) for s in socks)
        for s in socks:
            s.close()

    def sent_note(self, flood):
        return f" ({flood.refused} streams refused)"

    def what(self, a, flood):
        return f"{a.connections} h2c connections x 128 streams x {a.h2_body_bytes} bytes unfinished"
