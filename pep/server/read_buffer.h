#pragma once
// One read buffer per I/O thread, shared by all the connections that thread serves. A connection
// waits for its socket to be readable without a buffer of its own, then reads into this one and
// hands every byte on (to its HTTP/2 session, or into its request buffer) before it returns, so
// that an idle connection holds no read buffer at all.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>

namespace qv::pep {

// The size of a TLS record or an HTTP/2 frame: a read of a request seldom needs more.
inline constexpr size_t kThreadReadBuffer = 16 * 1024;

inline boost::asio::mutable_buffer thread_read_buffer() {
  thread_local std::array<char, kThreadReadBuffer> buf;
  return boost::asio::buffer(buf);
}

// The socket has nothing more to read for now: its next bytes come with a readiness event.
inline bool read_would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace qv::pep
