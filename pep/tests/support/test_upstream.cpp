/*
 * Serves HTTP/1.1 on a loopback port for tests. The constructor binds and starts an accept thread.
 * Each accepted connection gets a detached thread that runs `serve`: it reads requests one at a
 * time with `read_request`, records them, and answers by the x-mode header, first through
 * `serve_wild` and then through the remaining modes. The recorded requests, let-go ids, closed
 * ids, bulk outcomes and connection counts are all guarded by `mutex_`. Held answers wait on
 * `held_cv_`. The destructor waits on `conns_cv_` until every connection thread has finished.
 */
#include "pep/tests/support/test_upstream.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace qv::pep::testing {

// Port 0 lets the system pick a free port, read back below; the listener is marked close-on-exec
// like the accepted sockets.
TestUpstream::TestUpstream() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
  ::fcntl(acceptor_.native_handle(), F_SETFD,
          ::fcntl(acceptor_.native_handle(), F_GETFD) | FD_CLOEXEC);
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { accept_loop(); });
}

TestUpstream::~TestUpstream() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a held answer checking its predicate cannot miss the wake-up that
    // follows.
    stopping_ = true;
  }
  held_cv_.notify_all();
  // The shutdown wakes the accept; the acceptor is closed only once its thread has left it, as
  // closing it under a blocked accept races with that accept's use of it.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  thread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::unique_lock lock(mutex_);
  // Connection threads are detached and use `this`, so the object must outlive every one of them;
  // each decrements `live_` as its last step.
  conns_cv_.wait(lock, [&] { return live_ == 0; });
}

void TestUpstream::accept_loop() {
  while (!stopping_) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io_);
    acceptor_.accept(s, ec);
    // Errors outside a stop are treated as transient and the accept is retried.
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
      std::vector<std::string> ids;
      serve(s, ids);
      boost::system::error_code ignored;
      s.close(ignored);
      std::lock_guard lock(mutex_);
      // Every request read on the connection is marked closed, including those without an
      // x-test-id, which are filed under "".
      closed_.insert(ids.begin(), ids.end());
      --live_;
      conns_cv_.notify_all();
    }).detach();
  }
}

bool TestUpstream::write_all(boost::asio::ip::tcp::socket& s, std::string_view data) {
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

// `buf` carries bytes read past one request over to the next call, so pipelined requests on one
// connection are not lost.
bool TestUpstream::read_request(boost::asio::ip::tcp::socket& s, std::string& buf,
                                UpstreamRequest& rec, std::string& mode) {
  boost::system::error_code ec;
  size_t end;
  // A peer that closes before the blank line ends the connection; the partial head is dropped.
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
    // `getline` splits on '\n' only, so the '\r' of each line is stripped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are lower-cased so the lookups below match any case the client sends.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // When a header repeats, the last value wins for both x-mode and content-length.
    if (name == "x-mode") mode = value;
    // Without content-length the body is taken as empty; a non-numeric value makes `std::stoul`
    // throw.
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

// Returns the first x-test-id value, or "" when the request has none.
std::string TestUpstream::id_of(const UpstreamRequest& rec) {
  for (const auto& [n, v] : rec.headers) {
    if (n == "x-test-id") return v;
  }
  return {};
}

void TestUpstream::hold(const UpstreamRequest& rec) {
  const std::string id = id_of(rec);
  std::unique_lock lock(mutex_);
  // A `let_go` that comes before the request stays in the set, so the wait ends at once.
  held_cv_.wait(lock, [&] { return stopping_ || let_go_.count(id) != 0; });
  // Each let-go releases one held answer; a second held request with the same id needs another
  // `let_go`.
  let_go_.erase(id);
}

std::vector<UpstreamRequest> TestUpstream::with_id(const std::vector<UpstreamRequest>& all,
                                                   const std::string& id) {
  std::vector<UpstreamRequest> out;
  for (const auto& r : all) {
    for (const auto& [n, v] : r.headers) {
      // A request with two matching x-test-id headers is added twice.
      if (n == "x-test-id" && v == id) out.push_back(r);
    }
  }
  return out;
}

bool TestUpstream::serve_wild(boost::asio::ip::tcp::socket& s, const std::string& mode,
                              const UpstreamRequest& rec, bool& handled) {
  handled = true;
  const std::string ok(kOkBody);
  const std::string length = "content-length: " + std::to_string(ok.size()) + "\r\n";
  // Only the first hop redirects. For mode "goto-301 /up?hop=2", status is "301" and the location
  // is "/up?hop=2". The follow-up target holds "hop=2", so it falls through to the plain 200.
  if (mode.rfind("goto-", 0) == 0 && rec.target.find("hop=2") == std::string::npos) {
    const size_t sp = mode.find(' ');
    const std::string status = mode.substr(5, 3);
    const std::string location = sp == std::string::npos ? "" : mode.substr(sp + 1);
    return write_all(s, "HTTP/1.1 " + status +
                            " Moved\r\nlocation:" + (location.empty() ? "" : " " + location) +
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
    return write_all(
        s, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + length + "\r\n" + ok);
  }
  if (mode == "http10") {
    (void)write_all(s,
                    "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n\r\n" + ok.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)write_all(s, ok.substr(10));
    return false;
  }
  // The chunk sizes are hex: 5, 6 and 1 carry "hello", " world" and "!". The write result keeps
  // the connection open when it succeeds.
  if (mode == "chunked-ext") {
    return write_all(s,
                     "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
                     "transfer-encoding: chunked\r\n\r\n"
                     "5;name=value\r\nhello\r\n"
                     "6 ;x=\"y; z\";flag\r\n world\r\n"
                     "1;\r\n!\r\n"
                     "0;last=1\r\nx-trailer: t\r\nx-other: u\r\n\r\n");
  }
  // The head promises the full `kOkBody` length, but only 10 bytes follow before the close.
  if (mode == "cut-length" || mode == "cut-length-at-once") {
    (void)write_all(s, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + length + "\r\n" +
                           ok.substr(0, 10));
    // Without the pause the relay finds the head and the close in one read.
    if (mode == "cut-length") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }
  // The second chunk declares hex 10 (16 bytes), but only 4 arrive before the close.
  if (mode == "cut-chunked") {
    (void)write_all(s,
                    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n"
                    "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nonly");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }
  // "status-line:" is 12 characters; the rest of the mode is sent verbatim as the status line.
  if (mode.rfind("status-line:", 0) == 0) {
    (void)write_all(
        s, mode.substr(12) + "\r\ncontent-type: application/json\r\n" + length + "\r\n" + ok);
    return false;
  }
  if (mode == "close-after" || mode == "drop-next") {
    const bool ok_sent = write_all(
        s, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + length + "\r\n" + ok);
    // For "close-after", false makes `serve` close the connection. For "drop-next", true lets it
    // read one more request.
    return ok_sent && mode == "drop-next";
  }
  handled = false;
  return true;
}

void TestUpstream::serve(boost::asio::ip::tcp::socket& s, std::vector<std::string>& ids) {
  std::string buf;
  bool drop_next = false;
  for (;;) {
    UpstreamRequest rec;
    std::string mode;
    if (!read_request(s, buf, rec, mode)) return;
    ids.push_back(id_of(rec));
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
    // The count comes from the mode on the first request and from "?left=" on follow-ups that
    // repeat the x-mode. With "redirect-2": /up redirects to /up?left=1, which redirects to
    // /up?left=0, which gets the 200.
    const auto q = rec.target.find("?left=");
    if (mode.rfind("redirect-", 0) == 0) {
      const int left =
          q != std::string::npos ? std::stoi(rec.target.substr(q + 6)) : std::stoi(mode.substr(9));
      if (left > 0) {
        const std::string loc = "/up?left=" + std::to_string(left - 1);
        if (!write_all(s, "HTTP/1.1 307 Temporary Redirect\r\nlocation: " + loc +
                              "\r\ncontent-length: 0\r\n\r\n")) {
          return;
        }
        continue;
      }
      // Cleared so the final request gets the plain 200 below.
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
    if (mode == "held-stream") {
      if (!write_all(s,
                     "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                     "transfer-encoding: chunked\r\n\r\n"
                     "9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n")) {
        return;
      }
      // Blocks only this connection's thread; other connections keep being served.
      hold(rec);
      if (!write_all(s, "9\r\ndata: 3\n\n\r\n0\r\n\r\n")) return;
      continue;
    }
    if (mode == "stream" || mode == "endless" || mode == "held-endless") {
      if (!write_all(s,
                     "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                     "transfer-encoding: chunked\r\nx-upstream: yes\r\n\r\n")) {
        return;
      }
      // "stream" stops after three events. The endless modes leave only through a failed write or
      // a stop.
      for (int i = 1; mode != "stream" || i <= 3; ++i) {
        const std::string ev = "data: " + std::to_string(i) + "\n\n";
        char size[16];
        // The size line is hex: "data: 1\n\n" is 9 bytes, "data: 10\n\n" is 10 and becomes "a".
        std::snprintf(size, sizeof size, "%zx\r\n", ev.size());
        if (!write_all(s, std::string(size) + ev + "\r\n")) return;
        // The pace only spaces the events out; a test that needs the relay to have done
        // something before the next event comes holds the answer instead.
        if (mode == "held-endless" && i == 1) {
          hold(rec);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Checked after each event, so a stop ends an endless stream within one pause.
        if (stopping_) return;
      }
      if (!write_all(s, "0\r\nx-trailer: t\r\n\r\n")) return;
      continue;
    }
    if (mode.rfind("bulk-", 0) == 0) {
      const std::string id = id_of(rec);
      set_bulk(id, Bulk::Sending);
      // Only whole 64 KiB chunks are sent. With "bulk-128", two chunks and the end go out and the
      // outcome is Sent. With a size that is not a multiple of 64, `left` stays non-zero, and the
      // answer ends as Cut with the connection closed.
      size_t left = std::stoul(mode.substr(5)) * 1024;
      bool ok = write_all(s,
                          "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
                          "transfer-encoding: chunked\r\n\r\n");
      // Hex 10000 is 65536, the size of each chunk's payload.
      const std::string chunk = "10000\r\n" + std::string(64 * 1024, '#') + "\r\n";
      for (; ok && left >= 64 * 1024 && !stopping_; left -= 64 * 1024) ok = write_all(s, chunk);
      ok = ok && left == 0 && write_all(s, "0\r\n\r\n");
      // Sent only when the whole body and the end chunk were written; a failed write or a stop
      // records Cut.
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
    // The hold comes before the head, so no byte of the answer is sent before the test lets it go.
    if (mode == "held") hold(rec);
    std::string head =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-upstream: yes\r\n"
        "connection: keep-alive\r\n";
    std::string body(kOkBody);
    if (mode == "encoded") {
      head += "content-encoding: gzip\r\n";
      body = std::string("\x1f\x8b\x08\x00zipped", 10);
    }
    // A successful write loops back for the next request on the same connection.
    if (!write_all(s,
                   head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
      return;
    }
  }
}

}  // namespace qv::pep::testing
