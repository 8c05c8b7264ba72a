/*
 * Opens a TCP connection to the loopback address and moves bytes over it with blocking send, poll
 * and recv, tracking end of stream and the bytes received. A second path reads /proc/net/tcp to
 * find both ends of this connection and their send and receive queues, which lets tests tell
 * whether the server has taken in what was sent. The free functions build on read_until:
 * whole_reply decides when an HTTP/1.1 reply is complete, round_trip sends a request and waits for
 * its reply, and write_then_read sends first and then reads until the server closes.
 */
#include "pep/tests/support/raw_connection.h"

#include "pep/http/http_types.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qv::pep::testing {

RawConnection::RawConnection(uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer size is set before connect, so it is in force when the handshake advertises the
  // receive window.
  if (fd_ >= 0 && receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket or connect leaves fd_ at -1, which ok() reports.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::queues(Queues& q) const {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  auto address = [](const sockaddr_in& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(text);
  };
  const std::string mine = address(self), theirs = address(peer);
  // The table is read in pieces while sockets come and go: a line may be read twice or missed.
  // A missed one is read again (a few times at most); one read twice gives the same figures.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Each reading must find both lines; after twenty failures the false result makes
    // peer_has_read false, peer_unread empty and on_their_way 0.
    if (read_queues(mine, theirs, q)) return true;
  }
  return false;
}

bool RawConnection::read_queues(const std::string& mine, const std::string& theirs, Queues& q) {
  // Lines of "sl local remote st tx_queue:rx_queue ...", queues in hex.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  bool seen_mine = false, seen_theirs = false;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    if (!(in >> slot >> local >> remote >> state >> queues)) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    const unsigned long rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
    // On loopback both ends sit in the same table: this socket's line has its own address first,
    // the server's has the two swapped.
    if (local == mine && remote == theirs) {
      q.mine_tx = tx;
      q.mine_rx = rx;
      seen_mine = true;
    } else if (local == theirs && remote == mine) {
      q.theirs_tx = tx;
      q.theirs_rx = rx;
      seen_theirs = true;
    }
  }
  return seen_mine && seen_theirs;
}

bool RawConnection::peer_has_read() const {
  Queues q;
  // Both queues must be empty: the bytes have left this socket and the server has read them from
  // its own.
  return queues(q) && q.mine_tx == 0 && q.theirs_rx == 0;
}

bool RawConnection::peer_has_received() const {
  Queues q;
  return queues(q) && q.mine_tx == 0;
}

std::optional<size_t> RawConnection::peer_unread() const {
  Queues q;
  if (!queues(q)) return std::nullopt;
  return q.theirs_rx;
}

size_t RawConnection::on_their_way() const {
  Queues q;
  return queues(q) ? q.theirs_tx + q.mine_rx : 0;
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; an
    // error or zero leaves the rest unsent and returns false.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawConnection::read_for(std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // Data arriving does not end the call: it reads until the deadline, so on an open connection
    // read_for takes about limit; a poll timeout or error ends it.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A recv of 0 is the peer's EOF; an error is treated the same, and closed_ stays set so
      // later reads return at once.
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    received_ += static_cast<size_t>(n);
  }
  return out;
}

std::string RawConnection::read_once(size_t max, std::chrono::milliseconds limit) {
  std::string out;
  pollfd p{fd_, POLLIN, 0};
  // A poll timeout returns an empty string without marking the connection closed, unlike EOF.
  if (closed_ || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return out;
  out.resize(max);
  ssize_t n = ::recv(fd_, out.data(), max, 0);
  if (n <= 0) {
    closed_ = true;
    n = 0;
  }
  out.resize(static_cast<size_t>(n));
  received_ += out.size();
  return out;
}

bool whole_reply(const std::string& r) {
  const size_t end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // head keeps the CRLF ending the last header line, so every header line in it has CRLF on both
  // sides and the searches below match whole lines only.
  const std::string head = ascii_lower(r.substr(0, end + 2));
  if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    // A chunked reply is whole once it ends with the last chunk; end + 9 covers the blank line
    // plus those five bytes.
    return r.size() >= end + 9 && r.compare(r.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  const size_t cl = head.find("\r\ncontent-length: ");
  // Neither chunks nor a length: the reply has no body.
  if (cl == std::string::npos) return true;
  // 18 is the length of the searched prefix; a head ending at 40 with a length of 5 needs 49
  // bytes.
  return r.size() >= end + 4 + std::stoul(head.substr(cl + 18));
}

std::string round_trip(RawConnection& c, const std::string& request) {
  if (!c.send(request)) return {};
  return c.read_until(whole_reply, std::chrono::seconds(10));
}

std::string write_then_read(uint16_t port, const std::string& request) {
  RawConnection conn(port);
  const int in_flight = 64 * 1024;
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &in_flight, sizeof in_flight);
  if (!conn.send(request)) return "(the write failed)";
  // The predicate never holds, so only EOF or the 10 s limit ends the read.
  std::string got =
      conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
  if (!conn.closed()) got += "(not closed)";
  return got;
}

}  // namespace qv::pep::testing
