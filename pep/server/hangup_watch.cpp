#include "pep/server/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace qv::pep {

HangupWatch::HangupWatch(boost::asio::io_context& loop) : set_(loop) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return;  // every watch is refused: see watch()
  boost::system::error_code ec;
  set_.assign(fd, ec);
  if (ec) ::close(fd);
}

bool HangupWatch::watch(int fd, std::function<void()> gone) {
  if (!set_.is_open()) return false;
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  gone_[fd] = std::move(gone);
  wait();
  return true;
}

void HangupWatch::forget(int fd) {
  if (gone_.erase(fd) == 0) return;
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatch::wait() {
  if (waiting_ || gone_.empty()) return;
  waiting_ = true;
  set_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [this](const boost::system::error_code& ec) {
                    // Aborted only when the set closes, with this watch.
                    if (ec == boost::asio::error::operation_aborted) return;
                    waiting_ = false;
                    on_ready();
                  });
}

// Takes every socket that is ready: each one found is forgotten before it is told, so that the
// set never reports it again, and what it does then (close its connection) may forget or watch
// any other.
void HangupWatch::on_ready() {
  std::array<epoll_event, 64> events;
  int n = 0;
  do {
    n = ::epoll_wait(set_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      auto it = gone_.find(fd);
      if (it == gone_.end()) continue;
      auto gone = std::move(it->second);
      forget(fd);
      gone();
    }
  } while (n == static_cast<int>(events.size()));
  wait();
}

}  // namespace qv::pep
