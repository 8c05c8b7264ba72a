// A small upstream MCP server on 127.0.0.1 whose answers the request picks.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::pep::testing {

struct UpstreamRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and header lines as received, up to the empty line
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
};

// A tiny HTTP/1.1 upstream on 127.0.0.1, one thread per connection. Behaviour by the request's
// x-mode header: absent (200 JSON), "status-404", "stream" (three chunks and a trailer),
// "endless" (a chunk every 100 ms), "status-204" and "status-304" (no body), "held" (answers
// once the test lets the request go, see `let_go`), "held-stream" (the head and two events of a
// stream at once, a third and the end once let go), "held-endless" (the head and a first chunk
// at once, the rest as "endless" once let go), "redirect-N" (N redirects in a row, then 200),
// "encoded" (a content-encoding the relay must pass through), "bulk-N" (N KiB of '#' as fast as
// the relay takes them, in 64 KiB chunks; see `bulk_outcome`).
// Answers as upstreams in the wild send them:
// "goto-NNN LOCATION" (status NNN with that location and a small body, unless the target holds
// "hop=2"; no LOCATION sends an empty one), "interim" (100 and 103 heads before the 200),
// "http10" (an HTTP/1.0 answer without length, ended by the close), "chunked-ext" (chunks with
// extensions and trailer fields), "cut-length" and "cut-chunked" (the connection closes inside
// the body), "status-line:LINE" (LINE as the status line), "close-after" (the 200, then the
// connection closes without saying so; see `closed`), "drop-next" (the 200; the next request on
// the same connection is read and the connection closed without an answer; see `dropped`).
// The pauses inside some answers only make it likely that the relay reads their pieces apart; no
// test's outcome rests on them. A test that needs the relay to have done something before the
// answer goes on holds the answer and lets it go.
class TestUpstream {
 public:
  TestUpstream();
  ~TestUpstream();
  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/up") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The requests received with `x-test-id` equal to `id`.
  std::vector<UpstreamRequest> received(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return with_id(requests_, id);
  }
  // The requests with `x-test-id` equal to `id` that a "drop-next" connection read and left
  // unanswered.
  std::vector<UpstreamRequest> dropped(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return with_id(dropped_, id);
  }
  // Lets the "held" and "held-stream" answers to the request with `x-test-id` equal to `id`
  // go on, whether that request has come yet or not. Held answers also go on once the upstream
  // is being destroyed.
  void let_go(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      let_go_.insert(id);
    }
    held_cv_.notify_all();
  }
  // Whether this side has closed the connection that carried the request with `x-test-id`
  // equal to `id`.
  bool closed(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return closed_.count(id) != 0;
  }
  // Connections accepted so far.
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Connections open now.
  int live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }
  enum class Bulk { Unknown, Sending, Sent, Cut };
  // How the "bulk-N" answer to the request with `x-test-id` equal to `id` went.
  Bulk bulk_outcome(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = bulk_.find(id);
    return it == bulk_.end() ? Bulk::Unknown : it->second;
  }
  static constexpr std::string_view kOkBody = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";

 private:
  void accept_loop();

  static bool write_all(boost::asio::ip::tcp::socket& s, std::string_view data);

  // Reads one request (head, then a body framed by content-length); false at EOF or error.
  static bool read_request(boost::asio::ip::tcp::socket& s, std::string& buf, UpstreamRequest& rec,
                           std::string& mode);

  static std::vector<UpstreamRequest> with_id(const std::vector<UpstreamRequest>& all,
                                              const std::string& id);

  // The answers of the modes that imitate upstreams in the wild; false when the connection
  // ends (or must end) after it, `handled` false for other modes.
  bool serve_wild(boost::asio::ip::tcp::socket& s, const std::string& mode,
                  const UpstreamRequest& rec, bool& handled);

  // Serves the connection's requests until it ends, noting their `x-test-id`s in `ids`.
  void serve(boost::asio::ip::tcp::socket& s, std::vector<std::string>& ids);

  static std::string id_of(const UpstreamRequest& rec);

  // Returns once the request `rec` is let go (or the upstream stops).
  void hold(const UpstreamRequest& rec);

  void set_bulk(const std::string& id, Bulk b) {
    std::lock_guard lock(mutex_);
    bulk_[id] = b;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable conns_cv_;
  std::condition_variable held_cv_;
  std::set<std::string> let_go_;
  std::set<std::string> closed_;
  int live_ = 0;
  int accepted_ = 0;
  std::vector<UpstreamRequest> requests_;
  std::vector<UpstreamRequest> dropped_;
  std::map<std::string, Bulk> bulk_;
};

}  // namespace qv::pep::testing
