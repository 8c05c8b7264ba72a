#include "pep/server/listener.h"

#include "base/log.h"
#include "base/text.h"
#include "pep/server/http1_session.h"
#include "pep/server/http2_session.h"
#include "pep/server/loopback_guard.h"
#include "pep/server/read_buffer.h"

#include <fcntl.h>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <string>

namespace qv::pep {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kBacklog = 128;
// After an accept error that is not passing (see transient_accept_error) the listener waits
// this long before it accepts again, so that a failing socket does not spin its loop.
constexpr std::chrono::seconds kAcceptErrorPause{1};

// Reads until the first bytes show the HTTP/2 client preface or rule it out. Its reads are the
// connection's first, of the same size as every other (the thread's buffer): what comes whole
// in one read does not depend on which read it is. Until its first bytes it holds no buffer.
// It is known to the drain, which closes it at once: it has no request in hand, as an idle
// keep-alive connection has none, and one it sent from then on would be taken after the drain.
class Sniffer final : public DrainTarget, public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(ServerCore& core, size_t loop, tcp::socket sock)
      : core_(core), loop_(loop), sock_(std::move(sock)), timer_(sock_.get_executor()) {}
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;
  ~Sniffer() {
    if (registered_) core_.connection_closed(loop_, this);
  }
  // On the acceptor's loop, before the listener stops: the drain, which comes after, finds it.
  void start() {
    core_.connection_opened(loop_, this, weak_from_this());
    registered_ = true;
    // The first bytes are a request head's (or the preface's): they get the head's time.
    timer_.expires_after(core_.timeouts().head);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->sock_.close(ignored);
    });
    beast::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) {
      timer_.cancel();
      return;
    }
    read();
  }

  // Its pending wait and timer end with operation_aborted, and it goes with their handlers.
  void drain() override {
    timer_.cancel();
    beast::error_code ignored;
    sock_.close(ignored);
  }

 private:
  void read() {
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->on_readable(ec); });
  }
  void on_readable(beast::error_code ec) {
    if (!ec) {
      const auto buf = thread_read_buffer();
      const size_t n = sock_.read_some(buf, ec);
      if (read_would_block(ec)) {
        read();  // woken for nothing
        return;
      }
      if (!ec) have_.append(static_cast<const char*>(buf.data()), n);
    }
    if (ec) {
      timer_.cancel();
      return;  // closed before sending anything useful, or out of time
    }
    // Its first bytes came after the drain began, before the drain reached it: as if they had
    // come after.
    if (core_.shutting_down()) {
      drain();
      return;
    }
    const size_t cmp = std::min(have_.size(), kPreface.size());
    const bool prefix_matches = std::string_view(have_).substr(0, cmp) == kPreface.substr(0, cmp);
    if (prefix_matches && have_.size() < kPreface.size()) {
      read();
      return;
    }
    timer_.cancel();
    if (!sock_.is_open()) return;
    if (prefix_matches) {
      start_http2_session(core_, loop_, std::move(sock_), std::move(have_));
    } else {
      start_http1_session(core_, loop_, std::move(sock_), have_);
    }
  }

  ServerCore& core_;
  size_t loop_;
  tcp::socket sock_;
  ServerTimer timer_;
  std::string have_;  // what its reads brought
  bool registered_ = false;
};

bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec.value() == EPROTO || ec.value() == EPERM ||
         ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT || ec.value() == EHOSTDOWN ||
         ec.value() == ENONET || ec.value() == EHOSTUNREACH || ec.value() == EOPNOTSUPP ||
         ec.value() == ENETUNREACH;
}

// Descriptors must not leak into programs the process starts.
void set_cloexec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

Listener::Listener(ServerCore& core) : core_(core), acc_(core.loop(0)), pause_(core.loop(0)) {}

qv::Expected<void, std::string> Listener::bind(const std::vector<tcp::endpoint>& candidates) {
  std::string error = "could not resolve to any address";
  for (const auto& ep : candidates) {
    beast::error_code ec;
    acc_.open(ep.protocol(), ec);
    if (!ec) {
      set_cloexec(acc_.native_handle());
      acc_.non_blocking(true, ec);
    }
    if (!ec) acc_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(kBacklog, ec);
    if (!ec) return {};
    error = text::os_error_text(ec.value());
    beast::error_code ignored;
    acc_.close(ignored);
  }
  return qv::unexpected(std::move(error));
}

std::string Listener::listen_text(const std::string& fallback) const {
  beast::error_code ec;
  const tcp::endpoint ep = acc_.local_endpoint(ec);
  if (ec) return fallback;
  std::string text = ep.address().to_string();
  if (ep.address().is_v6()) text = std::string("[").append(text).append("]");
  return text.append(":").append(std::to_string(ep.port()));
}

bool Listener::bound_to_loopback() const {
  beast::error_code ec;
  const tcp::endpoint ep = acc_.local_endpoint(ec);
  return !ec && is_loopback_address(ep.address());
}

void Listener::start() {
  next();
}

void Listener::stop() {
  beast::error_code ec;
  pause_.cancel();
  acc_.close(ec);
}

void Listener::next() {
  if (core_.shutting_down()) return;
  const size_t target = turn_++ % core_.loop_count();
  acc_.async_accept(core_.loop(target), [this, target](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || core_.shutting_down()) return;
    if (ec) {
      if (!transient_accept_error(ec)) {
        const std::string msg = "accept error: " + text::os_error_text(ec.value());
        QV_LOG(log::Level::Error, kServerTarget, {"message", log::DebugText{msg}});
        pause_.expires_after(kAcceptErrorPause);
        pause_.async_wait([this](beast::error_code e) {
          if (!e) next();
        });
        return;
      }
      next();
      return;
    }
    set_cloexec(s.native_handle());
    std::make_shared<Sniffer>(core_, target, std::move(s))->start();
    next();
  });
}

}  // namespace qv::pep
