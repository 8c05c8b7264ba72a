// A blocking TCP connection to 127.0.0.1 for byte-exact requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::pep::testing {

// A blocking TCP connection to 127.0.0.1 for byte-exact requests.
class RawConnection {
 public:
  // A `receive_buffer` (bytes) keeps the kernel from taking in much of a reply unread.
  explicit RawConnection(uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view data);
  // Reads what arrives within `limit`; stops early at EOF (then `closed()` is true).
  std::string read_for(std::chrono::milliseconds limit);
  // One read of at most `max` bytes, waiting at most `limit` for it.
  std::string read_once(size_t max, std::chrono::milliseconds limit);
  // Reads until `pred(received)` holds, EOF, or `limit`.
  template <class P>
  std::string read_until(P pred, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && !pred(out) && std::chrono::steady_clock::now() < deadline) {
      out += read_for(std::chrono::milliseconds(20));
    }
    return out;
  }
  bool closed() const { return closed_; }
  // Whether the server has read every byte sent on this connection so far: none wait in this
  // socket's send queue or in the server's receive queue (as /proc/net/tcp shows them). Once it
  // holds, the server's loop has the read in hand and handles it before any timer that comes
  // due later.
  bool peer_has_read() const;
  // Whether every byte sent so far has reached the server's socket (none waits in this one's
  // send queue), and how many of them wait there unread (none: the connection is not found).
  bool peer_has_received() const;
  std::optional<size_t> peer_unread() const;
  // The bytes read from the server so far, and those it has written that are still on their way
  // (in its socket's send queue or this one's receive queue).
  size_t received() const { return received_; }
  size_t on_their_way() const;

 private:
  // The connection's four queues as /proc/net/tcp shows them; false if either end is missing.
  struct Queues {
    unsigned long mine_tx = 0, mine_rx = 0, theirs_tx = 0, theirs_rx = 0;
  };
  bool queues(Queues& q) const;
  // One reading of /proc/net/tcp for the ends named `mine` and `theirs` (as it writes them).
  static bool read_queues(const std::string& mine, const std::string& theirs, Queues& q);

  int fd_ = -1;
  bool closed_ = false;
  size_t received_ = 0;
};

// Whether `r` holds a whole HTTP/1.1 reply: framed by a length, by chunks, or bodiless.
bool whole_reply(const std::string& r);

// Sends one request over `c` and reads its whole reply (waiting at most 10 s).
std::string round_trip(RawConnection& c, const std::string& request);

// A client that writes its whole request before it reads, as most do, on a new connection to
// `port` with little in flight (as over a network: most of the request waits on the server's
// reads), then reads until the server ends the connection (10 s at most). What it read, with
// "(the write failed)" when the request could not be written whole, or "(not closed)" after it
// when the connection was still open.
std::string write_then_read(uint16_t port, const std::string& request);

}  // namespace qv::pep::testing
