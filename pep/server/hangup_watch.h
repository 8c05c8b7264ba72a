#pragma once
// Sees a client end its side of a connection, or reset it, while bytes it sent wait unread in
// the socket. Such a socket stays readable, so a wait for readiness would come back at once,
// again and again, and the loop would spin on it. One per I/O loop: an epoll set of its own asks
// each socket it watches for the peer's end only (EPOLLRDHUP; errors and hangups come unasked,
// new bytes do not wake it), and the loop waits on that set as on any descriptor.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <functional>
#include <unordered_map>

namespace qv::pep {

class HangupWatch {
 public:
  explicit HangupWatch(boost::asio::io_context& loop);
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Calls `gone`, once and on the loop, when the peer of socket `fd` has ended its side or reset
  // the connection, unless `forget(fd)` comes first (which must, before the socket is closed).
  // False when it cannot be watched (the system refused a descriptor or a watch).
  bool watch(int fd, std::function<void()> gone);
  void forget(int fd);
  size_t watched() const { return gone_.size(); }

 private:
  void wait();
  void on_ready();

  boost::asio::posix::stream_descriptor set_;  // the epoll set, closed with it
  std::unordered_map<int, std::function<void()>> gone_;
  bool waiting_ = false;
};

}  // namespace qv::pep
