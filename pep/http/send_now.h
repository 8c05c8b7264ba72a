#pragma once
// A send that never waits, shared by the server's connections and the upstream client.
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace qv::pep {

// Sends what the socket takes at once. Requests and replies nearly always fit its buffer, and
// then no completion handler is needed; a full buffer gives 0 bytes and no error, and what is
// left goes through an asynchronous write.
template <class Socket, class Buffers>
size_t send_now(Socket& sock, const Buffers& buffers, boost::system::error_code& ec) {
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return 0;
  const size_t n = sock.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return n;
}

}  // namespace qv::pep
