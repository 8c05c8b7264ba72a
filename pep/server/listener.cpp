#include "pep/server/listener.h"

#include "base/log.h"
#include "base/text.h"
#include "pep/server/http1_session.h"
#include "pep/server/http2_session.h"
#include "pep/server/loopback_guard.h"

#include <fcntl.h>
#include <boost/beast/core/error.hpp>

#include <array>

namespace qv::pep {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int kBacklog = 128;

// Reads until the first bytes show the HTTP/2 client preface or rule it out.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(ServerCore& core, size_t loop, tcp::socket sock)
      : core_(core), loop_(loop), sock_(std::move(sock)), timer_(sock_.get_executor()) {}
  void start() {
    // The first bytes are a request head's (or the preface's): they get the head's time.
    timer_.expires_after(core_.timeouts().head);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->sock_.close(ignored);
    });
    read();
  }

 private:
  void read() {
    sock_.async_read_some(
        asio::buffer(buf_.data() + have_, buf_.size() - have_),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
  }
  void on_read(beast::error_code ec, size_t n) {
    if (ec) {
      timer_.cancel();
      return;  // closed before sending anything useful, or out of time
    }
    have_ += n;
    const size_t cmp = std::min(have_, kPreface.size());
    const bool prefix_matches = std::string_view(buf_.data(), cmp) == kPreface.substr(0, cmp);
    if (prefix_matches && have_ < kPreface.size()) {
      if (core_.shutting_down()) {
        timer_.cancel();
        return;
      }
      read();
      return;
    }
    timer_.cancel();
    if (!sock_.is_open()) return;
    std::string initial(buf_.data(), have_);
    if (prefix_matches) {
      start_http2_session(core_, loop_, std::move(sock_), std::move(initial));
    } else {
      start_http1_session(core_, loop_, std::move(sock_), initial);
    }
  }

  ServerCore& core_;
  size_t loop_;
  tcp::socket sock_;
  ServerTimer timer_;
  std::array<char, 4096> buf_{};
  size_t have_ = 0;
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

Listener::Listener(ServerCore& core)
    : core_(core), acc_(core.loop(0)), pause_(core.loop(0)) {}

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
        pause_.expires_after(std::chrono::seconds(1));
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
