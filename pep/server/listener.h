#pragma once
// The listening socket on Asio's acceptor: binding, the accept loop spread over the I/O loops,
// and protocol detection (the h2c preface or HTTP/1.1) on each accepted connection.
#include "base/expected.h"
#include "pep/limits/server_clock.h"
#include "pep/server/server_core.h"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qv::pep {

class Listener {
 public:
  explicit Listener(ServerCore& core);
  // Tries `candidates` in order; fails with the error text of the last failure when none could
  // be bound.
  qv::Expected<void, std::string> bind(const std::vector<tcp::endpoint>& candidates);
  // The bound address as text ("1.2.3.4:80", "[::1]:80"), or `fallback`.
  std::string listen_text(const std::string& fallback) const;
  // Whether the bound address is a loopback address.
  bool bound_to_loopback() const;
  // Both run on the acceptor's loop (the core's first).
  void start();
  void stop();

 private:
  void next();

  ServerCore& core_;
  tcp::acceptor acc_;
  ServerTimer pause_;
  size_t turn_ = 0;
};

}  // namespace qv::pep
