// A small blocking h2c client (prior knowledge) over nghttp2, for frames curl does not send.
#pragma once

#include "pep/tests/support/raw_connection.h"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::pep::testing {

// A small blocking h2c client (prior knowledge) over nghttp2, for frames curl does not send.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // besides :status
    std::string body;
    bool closed = false;
    uint32_t error_code = 0;
    std::string header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (n == name) return v;
      }
      return {};
    }
  };

  // Without `auto_window_update` the client opens no window itself: the test gives each byte.
  explicit H2Client(uint16_t port, bool auto_window_update = true);
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends a request; without `end`, the body stays open after its bytes; `trailers` follow the
  // body in a trailing HEADERS frame.
  int32_t submit(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
                 bool end = true, std::vector<std::pair<std::string, std::string>> trailers = {});

  // Exchanges frames until `pred()` holds, the connection ends, or `limit` passes.
  template <class P>
  void pump(P pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && !conn_.closed() && std::chrono::steady_clock::now() < deadline) {
      send_pending();
      const std::string in = conn_.read_for(std::chrono::milliseconds(10));
      if (!in.empty()) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
      }
    }
  }
  void pump_for(std::chrono::milliseconds limit) {
    pump([] { return false; }, limit);
  }

  // The :authority of the requests submitted from now on; none leaves it out.
  std::optional<std::string> authority = "127.0.0.1";

  Stream& stream(int32_t id) { return streams_[id]; }
  nghttp2_session* session() { return session_; }
  bool closed() const { return conn_.closed(); }
  // See RawConnection::received and on_their_way.
  size_t received() const { return conn_.received(); }
  size_t on_their_way() const { return conn_.on_their_way(); }
  size_t data_sent() const { return data_sent_; }
  // The server's SETTINGS have arrived: its remote settings in session() are its own.
  bool settings_received() const { return settings_received_; }
  // Sends a PING and exchanges frames until its ACK arrives (or `limit` passes): the server has
  // then read every frame sent before it. Whether the ACK arrived.
  bool ping(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // PINGs the server until `value()` (what the server holds, say) has stayed the same across
  // `rounds` PINGs in a row, each answered by the loop that also serves the connection's
  // streams: the server has settled. False if a PING went unanswered or it never settled.
  template <class F>
  bool ping_until_settled(F value, int rounds = 5) {
    for (int same = 0, pings = 0; same < rounds; ++pings) {
      if (pings == 1000) return false;
      const auto before = value();
      if (!ping()) return false;
      same = value() == before ? same + 1 : 0;
    }
    return true;
  }

 private:
  struct Source {
    std::string data;
    size_t pos = 0;
    bool end = true;
    std::vector<std::pair<std::string, std::string>> trailers;
    nghttp2_session* session = nullptr;
    int32_t id = 0;
  };

  // Writes every frame the session has ready, in one write: a request sent whole reaches the
  // server in one read when it fits one, as a client's would (the server never refuses a body
  // that comes whole with its head).
  void send_pending() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) conn_.send(out);
  }

  static std::vector<nghttp2_nv> to_nv(const std::vector<std::pair<std::string, std::string>>& h);

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*);

  RawConnection conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::vector<std::unique_ptr<Source>> sources_;
  size_t data_sent_ = 0;
  bool settings_received_ = false;
  size_t ping_acks_ = 0;
};

}  // namespace qv::pep::testing
