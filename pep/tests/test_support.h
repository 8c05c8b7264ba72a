#pragma once
// Shared pieces of the enforcement point's tests: a log capture, a scripted engine, a small
// upstream MCP server and a driver for the curl command line client.
#include "base/log.h"
#include "pep/runtime_api.h"

#include <boost/asio.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::pep::testing {

// ---- log capture ----------------------------------------------------------------------------

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }
};

class CaptureSubscriber : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  int max_level() const override { return 0; }
  void event(const log::Event& ev) override {
    CapturedEvent c{ev.level, std::string(ev.target), {}};
    for (const auto& f : ev.fields) {
      std::string v = std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>)
              return std::string(x);
            else if constexpr (std::is_same_v<T, log::ErrorText> ||
                               std::is_same_v<T, log::DebugText>)
              return std::string(x.text);
            else if constexpr (std::is_same_v<T, bool>)
              return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, log::Bytes>)
              return "<bytes>";
            else if constexpr (std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>)
              return std::to_string(static_cast<long long>(x));
            else
              return std::to_string(x);
          },
          f.value);
      c.fields.emplace_back(std::string(f.name), std::move(v));
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits for an event that satisfies `pred`.
  template <class P>
  std::optional<CapturedEvent> wait_for(P pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<CapturedEvent> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CapturedEvent> events_;
};

// The process-wide capture (installed once).
inline CaptureSubscriber& capture() {
  static CaptureSubscriber* c = [] {
    auto s = std::make_unique<CaptureSubscriber>();
    auto* raw = s.get();
    if (!log::set_global_default(std::move(s))) std::abort();
    return raw;
  }();
  return *c;
}

// ---- scripted engine ------------------------------------------------------------------------

// Decides by tool name: "allow", "allow-why", "deny", "deny-blank", "unavailable", "throw",
// "slow" (1.5 s, then allow). Every request is recorded. The asynchronous form decides on a
// thread of its own, except "throw", which throws from the call itself; its deadline is
// `bound_ms` after the call.
class ScriptedRuntime : public AuthorizationRuntime,
                        public std::enable_shared_from_this<ScriptedRuntime> {
 public:
  std::variant<PepDecision, EngineRuntimeError> authorize(
      const PepAuthorizationRequest& r) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
    }
    if (on_call) on_call(r);
    const std::string& tool = r.action;
    if (tool == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (tool == "deny") return PepDecision{"blocked by p2", {}, true};
    if (tool == "deny-blank") return PepDecision{"   ", {}, true};
    if (tool == "unavailable") {
      return EngineRuntimeError{EngineRuntimeError::Kind::Unavailable,
                                "engine call timed out \xe2\x80\x94 failing closed"};
    }
    if (tool == "throw") throw std::runtime_error("boom");
    if (tool == "allow-why") return PepDecision{"policy p1", {}, false};
    return PepDecision{"", {}, false};
  }
  std::chrono::steady_clock::time_point authorize_async(PepAuthorizationRequest r,
                                                        AuthorizationCallback done,
                                                        CallerAnswered) override {
    if (r.action == "throw") (void)authorize(r);  // records the request, then throws
    std::thread([self = shared_from_this(), r = std::move(r), done = std::move(done)] {
      done(self->authorize(r));
    }).detach();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms.load());
  }
  std::optional<EngineRuntimeError> register_policy(std::string_view) override {
    return std::nullopt;
  }
  std::vector<PepAuthorizationRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::function<void(const PepAuthorizationRequest&)> on_call;
  std::atomic<int64_t> bound_ms{10'000};

 private:
  mutable std::mutex mutex_;
  std::vector<PepAuthorizationRequest> seen_;
};

// ---- upstream -------------------------------------------------------------------------------

struct UpstreamRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and header lines as received, up to the empty line
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
};

// A tiny HTTP/1.1 upstream on 127.0.0.1, one thread per connection. Behaviour by the request's
// x-mode header: absent (200 JSON), "status-404", "stream" (three chunks and a trailer),
// "endless" (a chunk every 100 ms), "status-204" and "status-304" (no body), "slow" (answers
// after 2 s), "redirect-N" (N redirects in a row, then 200), "encoded" (a content-encoding the
// relay must pass through), "bulk-N" (N KiB of '#' as fast as the relay takes them, in 64 KiB
// chunks; see `bulk_outcome`).
// Answers as upstreams in the wild send them:
// "goto-NNN LOCATION" (status NNN with that location and a small body, unless the target holds
// "hop=2"; no LOCATION sends an empty one), "interim" (100 and 103 heads before the 200),
// "http10" (an HTTP/1.0 answer without length, ended by the close), "chunked-ext" (chunks with
// extensions and trailer fields), "cut-length" and "cut-chunked" (the connection closes inside
// the body), "status-line:LINE" (LINE as the status line), "close-after" (the 200, then the
// connection closes without saying so), "drop-next" (the 200; the next request on the same
// connection is read and the connection closed without an answer; see `dropped`).
class TestUpstream {
 public:
  TestUpstream() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ::fcntl(acceptor_.native_handle(), F_SETFD,
            ::fcntl(acceptor_.native_handle(), F_GETFD) | FD_CLOEXEC);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestUpstream() {
    stopping_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
    std::unique_lock lock(mutex_);
    conns_cv_.wait(lock, [&] { return live_ == 0; });
  }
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
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      // Asio accepts without close-on-exec: a curl the tests start would inherit the socket and
      // keep it open after this side closes it, and the relay would wait for an end that never
      // comes.
      ::fcntl(s.native_handle(), F_SETFD, ::fcntl(s.native_handle(), F_GETFD) | FD_CLOEXEC);
      {
        std::lock_guard lock(mutex_);
        ++live_;
        ++accepted_;
      }
      std::thread([this, s = std::move(s)]() mutable {
        serve(std::move(s));
        std::lock_guard lock(mutex_);
        --live_;
        conns_cv_.notify_all();
      }).detach();
    }
  }

  static bool write_all(boost::asio::ip::tcp::socket& s, std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Reads one request (head, then a body framed by content-length); false at EOF or error.
  static bool read_request(boost::asio::ip::tcp::socket& s, std::string& buf, UpstreamRequest& rec,
                           std::string& mode) {
    boost::system::error_code ec;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char chunk[16384];
      const size_t n = s.read_some(boost::asio::buffer(chunk), ec);
      if (ec) return false;
      buf.append(chunk, n);
    }
    rec.head = buf.substr(0, end + 4);
    std::istringstream head(buf.substr(0, end));
    buf.erase(0, end + 4);
    std::string line, version;
    std::getline(head, line);
    std::istringstream(line) >> rec.method >> rec.target >> version;
    size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      if (name == "x-mode") mode = value;
      if (name == "content-length") length = std::stoul(value);
      rec.headers.emplace_back(name, value);
    }
    while (buf.size() < length) {
      char chunk[65536];
      const size_t n = s.read_some(boost::asio::buffer(chunk), ec);
      if (ec) return false;
      buf.append(chunk, n);
    }
    rec.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  static std::vector<UpstreamRequest> with_id(const std::vector<UpstreamRequest>& all,
                                              const std::string& id) {
    std::vector<UpstreamRequest> out;
    for (const auto& r : all) {
      for (const auto& [n, v] : r.headers) {
        if (n == "x-test-id" && v == id) out.push_back(r);
      }
    }
    return out;
  }

  // The answers of the modes that imitate upstreams in the wild; false when the connection
  // ends (or must end) after it, `handled` false for other modes.
  bool serve_wild(boost::asio::ip::tcp::socket& s, const std::string& mode,
                  const UpstreamRequest& rec, bool& handled) {
    handled = true;
    const std::string ok(kOkBody);
    const std::string length = "content-length: " + std::to_string(ok.size()) + "\r\n";
    if (mode.rfind("goto-", 0) == 0 && rec.target.find("hop=2") == std::string::npos) {
      const size_t sp = mode.find(' ');
      const std::string status = mode.substr(5, 3);
      const std::string location = sp == std::string::npos ? "" : mode.substr(sp + 1);
      return write_all(s, "HTTP/1.1 " + status + " Moved\r\nlocation:" +
                              (location.empty() ? "" : " " + location) +
                              "\r\ncontent-type: text/plain\r\ncontent-length: 5\r\n\r\nmoved");
    }
    if (mode == "interim") {
      // Each head in a write of its own, so that the relay also sees them apart.
      if (!write_all(s, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (!write_all(s, "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n")) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return write_all(s, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + length +
                              "\r\n" + ok);
    }
    if (mode == "http10") {
      (void)write_all(s, "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n\r\n" +
                             ok.substr(0, 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      (void)write_all(s, ok.substr(10));
      return false;
    }
    if (mode == "chunked-ext") {
      return write_all(s,
                       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
                       "transfer-encoding: chunked\r\n\r\n"
                       "5;name=value\r\nhello\r\n"
                       "6 ;x=\"y; z\";flag\r\n world\r\n"
                       "1;\r\n!\r\n"
                       "0;last=1\r\nx-trailer: t\r\nx-other: u\r\n\r\n");
    }
    if (mode == "cut-length") {
      (void)write_all(s, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + length +
                             "\r\n" + ok.substr(0, 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }
    if (mode == "cut-chunked") {
      (void)write_all(s,
                      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
                      "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nonly");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    }
    if (mode.rfind("status-line:", 0) == 0) {
      (void)write_all(s, mode.substr(12) + "\r\ncontent-type: application/json\r\n" + length +
                             "\r\n" + ok);
      return false;
    }
    if (mode == "close-after" || mode == "drop-next") {
      const bool ok_sent = write_all(s, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" +
                                            length + "\r\n" + ok);
      return ok_sent && mode == "drop-next";
    }
    handled = false;
    return true;
  }

  void serve(boost::asio::ip::tcp::socket s) {
    std::string buf;
    bool drop_next = false;
    for (;;) {
      UpstreamRequest rec;
      std::string mode;
      if (!read_request(s, buf, rec, mode)) return;
      {
        std::lock_guard lock(mutex_);
        (drop_next ? dropped_ : requests_).push_back(rec);
      }
      if (drop_next) return;
      bool handled = false;
      const bool more = serve_wild(s, mode, rec, handled);
      if (handled) {
        if (!more) return;
        drop_next = mode == "drop-next";
        continue;
      }
      const auto q = rec.target.find("?left=");
      if (mode.rfind("redirect-", 0) == 0) {
        const int left = q != std::string::npos ? std::stoi(rec.target.substr(q + 6))
                                                : std::stoi(mode.substr(9));
        if (left > 0) {
          const std::string loc = "/up?left=" + std::to_string(left - 1);
          if (!write_all(s, "HTTP/1.1 307 Temporary Redirect\r\nlocation: " + loc +
                                "\r\ncontent-length: 0\r\n\r\n")) {
            return;
          }
          continue;
        }
        mode.clear();
      }
      if (mode == "status-404") {
        const std::string body = R"({"error":"not here"})";
        if (!write_all(s,
                       "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\n"
                       "content-length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body)) {
          return;
        }
        continue;
      }
      if (mode == "stream" || mode == "endless") {
        if (!write_all(s,
                       "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                       "transfer-encoding: chunked\r\nx-upstream: yes\r\n\r\n")) {
          return;
        }
        for (int i = 1; mode == "endless" || i <= 3; ++i) {
          const std::string ev = "data: " + std::to_string(i) + "\n\n";
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", ev.size());
          if (!write_all(s, std::string(size) + ev + "\r\n")) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (stopping_) return;
        }
        if (!write_all(s, "0\r\nx-trailer: t\r\n\r\n")) return;
        continue;
      }
      if (mode.rfind("bulk-", 0) == 0) {
        std::string id;
        for (const auto& [n, v] : rec.headers) {
          if (n == "x-test-id") id = v;
        }
        set_bulk(id, Bulk::Sending);
        size_t left = std::stoul(mode.substr(5)) * 1024;
        bool ok = write_all(s,
                            "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
                            "transfer-encoding: chunked\r\n\r\n");
        const std::string chunk = "10000\r\n" + std::string(64 * 1024, '#') + "\r\n";
        for (; ok && left >= 64 * 1024 && !stopping_; left -= 64 * 1024) ok = write_all(s, chunk);
        ok = ok && left == 0 && write_all(s, "0\r\n\r\n");
        set_bulk(id, ok ? Bulk::Sent : Bulk::Cut);
        if (!ok) return;
        continue;
      }
      if (mode == "status-204" || mode == "status-304") {
        // Answers that never carry a body, with a stray framing header the relay must drop.
        const std::string status = mode == "status-204" ? "204 No Content" : "304 Not Modified";
        if (!write_all(s, "HTTP/1.1 " + status + "\r\nx-upstream: yes\r\n\r\n")) return;
        continue;
      }
      if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
      std::string head =
          "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-upstream: yes\r\n"
          "connection: keep-alive\r\n";
      std::string body(kOkBody);
      if (mode == "encoded") {
        head += "content-encoding: gzip\r\n";
        body = std::string("\x1f\x8b\x08\x00zipped", 10);
      }
      if (!write_all(s,
                     head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
        return;
      }
    }
  }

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
  int live_ = 0;
  int accepted_ = 0;
  std::vector<UpstreamRequest> requests_;
  std::vector<UpstreamRequest> dropped_;
  std::map<std::string, Bulk> bulk_;
};

// ---- curl command line client ---------------------------------------------------------------

struct HttpResult {
  int exit_code = -1;
  int status = 0;
  std::string version;                                       // "1.1" or "2"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, final head
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return true;
    }
    return false;
  }
};

// A directory of this test process, removed when the process ends.
inline std::string temp_dir() {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/qv_pep_test_XXXXXX";
      const char* d = ::mkdtemp(tmpl);
      if (d == nullptr) std::abort();
      path = d;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

struct CurlRequest {
  std::string url;
  std::string method = "POST";
  std::string body;
  std::vector<std::string> headers;  // "name: value" lines
  bool http2 = false;
  double max_time = 20;
};

inline HttpResult run_curl(const CurlRequest& r) {
  static std::atomic<int> counter{0};
  const std::string base = temp_dir() + "/curl" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter.fetch_add(1));
  { std::ofstream(base + ".req", std::ios::binary) << r.body; }
  std::string cmd = "curl -s -o " + base + ".body -D " + base + ".head --max-time " +
                    std::to_string(r.max_time) +
                    (r.http2 ? " --http2-prior-knowledge" : " --http1.1");
  if (r.method == "HEAD") {
    cmd += " -I";
  } else {
    cmd += " -X " + r.method;
    if (r.method == "POST") cmd += " --data-binary @" + base + ".req";
  }
  for (const auto& h : r.headers) cmd += " -H " + shell_quote(h);
  cmd += " " + shell_quote(r.url) + " 2>/dev/null";
  HttpResult out;
  const int rc = std::system(cmd.c_str());
  out.exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  out.body = read_file(base + ".body");
  // The last head in the file is the final one (after any 100 Continue).
  std::istringstream head(read_file(base + ".head"));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      out.headers.clear();
      const auto sp = line.find(' ');
      out.version = line.substr(5, sp - 5);
      out.status = std::atoi(line.c_str() + sp + 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(name, value);
  }
  for (const char* ext : {".req", ".body", ".head"}) std::remove((base + ext).c_str());
  return out;
}

// ---- raw connections ------------------------------------------------------------------------

// A blocking TCP connection to 127.0.0.1 for byte-exact requests.
class RawConnection {
 public:
  // A `receive_buffer` (bytes) keeps the kernel from taking in much of a reply unread.
  explicit RawConnection(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what arrives within `limit`; stops early at EOF (then `closed()` is true).
  std::string read_for(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // One read of at most `max` bytes, waiting at most `limit` for it.
  std::string read_once(size_t max, std::chrono::milliseconds limit) {
    std::string out;
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return out;
    out.resize(max);
    ssize_t n = ::recv(fd_, out.data(), max, 0);
    if (n <= 0) {
      closed_ = true;
      n = 0;
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Reads until `pred(received)` holds, EOF, or `limit`.
  template <class P>
  std::string read_until(P pred, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && !pred(out) && std::chrono::steady_clock::now() < deadline) {
      out += read_for(std::chrono::milliseconds(20));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// A small blocking h2c client (prior knowledge) over nghttp2, for frames curl does not send.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t error_code = 0;
  };

  explicit H2Client(uint16_t port) : conn_(port) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                const uint8_t* v, size_t vl, uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status") {
            static_cast<H2Client*>(u)->streams_[f->hd.stream_id].status =
                std::atoi(std::string(reinterpret_cast<const char*>(v), vl).c_str());
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          static_cast<H2Client*>(u)->streams_[id].body.append(reinterpret_cast<const char*>(d),
                                                              len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
          auto& st = static_cast<H2Client*>(u)->streams_[id];
          st.closed = true;
          st.error_code = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          if (f->hd.type == NGHTTP2_DATA) static_cast<H2Client*>(u)->data_sent_ += f->hd.length;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // The session sends the connection preface itself.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Sends a request; without `end`, the body stays open after its bytes; `trailers` follow the
  // body in a trailing HEADERS frame.
  int32_t submit(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string body, bool end = true,
                 std::vector<std::pair<std::string, std::string>> trailers = {}) {
    auto src = std::make_unique<Source>();
    src->data = std::move(body);
    src->end = end;
    src->trailers = std::move(trailers);
    std::vector<std::pair<std::string, std::string>> all = {{":method", "POST"}, {":scheme", "http"}};
    if (authority) all.emplace_back(":authority", *authority);
    all.emplace_back(":path", path);
    all.insert(all.end(), headers.begin(), headers.end());
    auto nva = to_nv(all);
    nghttp2_data_provider prd{};
    prd.source.ptr = src.get();
    prd.read_callback = &H2Client::read_body;
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd,
                                              src.get());
    src->session = session_;
    src->id = id;
    sources_.push_back(std::move(src));
    return id;
  }

  // Exchanges frames until `pred()` holds, the connection ends, or `limit` passes.
  template <class P>
  void pump(P pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && !conn_.closed() && std::chrono::steady_clock::now() < deadline) {
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        conn_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
      }
      const std::string in = conn_.read_for(std::chrono::milliseconds(10));
      if (!in.empty()) {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()),
                                 in.size());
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
  size_t data_sent() const { return data_sent_; }

 private:
  struct Source {
    std::string data;
    size_t pos = 0;
    bool end = true;
    std::vector<std::pair<std::string, std::string>> trailers;
    nghttp2_session* session = nullptr;
    int32_t id = 0;
  };

  static std::vector<nghttp2_nv> to_nv(const std::vector<std::pair<std::string, std::string>>& h) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Source*>(source->ptr);
    const size_t n = std::min(length, s->data.size() - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    if (s->pos == s->data.size()) {
      if (!s->end) {
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
        return static_cast<ssize_t>(n);
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nva = to_nv(s->trailers);
        nghttp2_submit_trailer(s->session, s->id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  RawConnection conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::vector<std::unique_ptr<Source>> sources_;
  size_t data_sent_ = 0;
};

}  // namespace qv::pep::testing
