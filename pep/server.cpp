/*
 * Runs the enforcement point's HTTP server. An acceptor hands each socket round-robin to one of
 * several single-threaded io_context loops. A Sniffer reads the first bytes to choose HTTP/2 prior
 * knowledge or HTTP/1.1. The chosen connection parses requests, passes only POST /mcp to the
 * handler, and writes back its reply or streamed upstream body. Both connection kinds register
 * with ServerCore, which lists them per loop so a drain reaches each on its own thread and
 * shutdown waits until none is left. Exchanges carry the request's generation or stream, so a late
 * reply to a request that has ended is dropped.
 */
#include "pep/server.h"

#include "base/log.h"
#include "pep/upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qv::pep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServerTarget = "quorvane_mcp_pep::server";
// The bytes an HTTP/2 prior-knowledge client sends first; the Sniffer compares each connection's
// opening bytes with them.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Unsent reply bytes above which the upstream stream is asked to pause.
constexpr size_t kOutputHighWater = 256 * 1024;
// h2: streams one connection may have open, and the windows that bound the request bytes it
// buffers (a stream's window is given back as its bytes arrive, the connection's only once the
// handler has taken the body).
constexpr uint32_t kMaxConcurrentStreams = 128;
// Each stream's window is returned as its data arrives, so the 8 MiB connection window is what
// caps the undispatched body bytes one connection buffers across all its streams.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 8 << 20;

// Used for bind, resolver and accept errors: the strerror text followed by the number in
// parentheses.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A status that beast's table does not name gets a fixed placeholder, so the status line never
// ends in an empty phrase.
std::string_view reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("<unknown status code>")
                   : std::string_view(r.data(), r.size());
}

enum class Route { Mcp, MethodNotAllowed, NotFound };

// The path of a request target: origin form, or absolute form with its scheme and authority
// taken off.
std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const size_t path = target.find_first_of("/?#", scheme_end + 3);
      if (path == std::string_view::npos || target[path] != '/') return "/";
      target.remove_prefix(path);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Only the exact path "/mcp" routes, so "/mcp?a" is routed but "/mcp/" is 404. Any method but POST
// on it gets 405; a wrong path gets 404 whatever the method.
Route route_of(std::string_view method, std::string_view target) {
  const std::string_view path = target_path(target);
  if (path != "/mcp") return Route::NotFound;
  return method == "POST" ? Route::Mcp : Route::MethodNotAllowed;
}

// 1xx, 204 and 304 answers never carry a body.
bool may_have_body(unsigned status) {
  // status >= 200 rules out every 1xx; all other statuses may carry a buffered or streamed body.
  return status >= 200 && status != 204 && status != 304;
}

Reply empty_reply(uint16_t status) {
  Reply r;
  r.status = status;
  if (status == 405) r.headers.add("allow", "POST");
  return r;
}

// Plain-text refusals for a body that could not be taken: 413 for size, 400 for a read or framing
// error.
Reply buffer_failure(uint16_t status, std::string_view detail) {
  Reply r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = "Failed to buffer the request body: " + std::string(detail);
  return r;
}

}  // namespace

// ---- server core --------------------------------------------------------------------------

class Connection;

// Shared by every connection. It holds the handler and app state, one io_context per worker
// thread, the pool for blocking work, and the per-loop registries and live count that shutdown
// uses.
class ServerCore {
 public:
  ServerCore(std::shared_ptr<const AppState> app, McpHandler handler, size_t threads,
             ConnectionTimeouts timeouts)
      : app_(std::move(app)),
        handler_(std::move(handler)),
        timeouts_(timeouts),
        blocking_(std::make_unique<BlockingPool>()) {
    for (size_t i = 0; i < threads; ++i) {
      // Concurrency hint 1: each loop is run by one thread, so connection state on it is touched
      // by that thread alone.
      loops_.push_back(std::make_unique<asio::io_context>(1));
      // The work guard keeps run() from returning while a loop has nothing queued; the guards are
      // reset only at the end of shutdown.
      guards_.emplace_back(asio::make_work_guard(*loops_.back()));
    }
    registries_ = std::vector<Registry>(threads);
  }

  std::shared_ptr<const AppState> app_;
  McpHandler handler_;
  ConnectionTimeouts timeouts_;
  std::unique_ptr<BlockingPool> blocking_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  struct Registry {
    std::mutex mutex;
    // Keyed by raw pointer because weak_ptr cannot be hashed; the weak value lets begin_drain
    // reach a connection without keeping it alive.
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  };
  std::vector<Registry> registries_;
  std::atomic<bool> shutting_down_{false};
  std::mutex drain_mutex_;
  std::condition_variable drained_;
  // Counts connections across all loops, so wait_drained returns only once every one has been
  // destroyed, not merely told to drain.
  size_t live_ = 0;  // under drain_mutex_

  // Raises the live count, then lists the connection in its loop's registry; the two locks are
  // taken one after the other, never together.
  void connection_opened(size_t loop, Connection* c, std::weak_ptr<Connection> w) {
    {
      std::lock_guard lock(drain_mutex_);
      ++live_;
    }
    std::lock_guard lock(registries_[loop].mutex);
    registries_[loop].conns.emplace(c, std::move(w));
  }
  void connection_closed(size_t loop, Connection* c) {
    {
      std::lock_guard lock(registries_[loop].mutex);
      registries_[loop].conns.erase(c);
    }
    std::lock_guard lock(drain_mutex_);
    // The last connection's destructor wakes wait_drained.
    if (--live_ == 0) drained_.notify_all();
  }
  void begin_drain();
  void wait_drained() {
    std::unique_lock lock(drain_mutex_);
    drained_.wait(lock, [&] { return live_ == 0; });
  }
};

// Common to both protocols: registration with the server for the drain.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, size_t loop, tcp::socket sock)
      : core_(core), loop_index_(loop), sock_(std::move(sock)) {}
  // A connection leaves the count only when its last shared_ptr goes, and exchanges hold one, so
  // shutdown also waits for calls still in the handler.
  virtual ~Connection() { core_.connection_closed(loop_index_, this); }
  // Kept apart from the constructor because weak_from_this is empty until a shared_ptr owns the
  // object; the Sniffer calls it straight after make_shared.
  void registered() { core_.connection_opened(loop_index_, this, weak_from_this()); }
  // Finish what is in progress, accept nothing new, then close.
  virtual void drain() = 0;
  asio::io_context& loop() { return *core_.loops_[loop_index_]; }
  // The handler gets the connection's own loop, to come back to, and the server-wide blocking
  // pool.
  RequestContext context() { return RequestContext{loop(), *core_.blocking_}; }

 protected:
  const ConnectionTimeouts& timeouts() const { return core_.timeouts_; }
  // A head, a body or an idle wait ran out of time.
  virtual void on_timeout() = 0;

  // One lazily moved deadline per connection: moving it costs no system call; the timer is
  // re-armed only when it fires early or must fire earlier.
  void set_deadline(std::chrono::milliseconds after) {
    // Example: the timer is armed for now+10s and the deadline then moves to now+20s. Nothing is
    // re-armed; at +10s the wait sees the deadline still ahead and arms again for +20s. Moving the
    // deadline to +5s arms at once.
    deadline_ = std::chrono::steady_clock::now() + after;
    if (!timer_armed_ || deadline_ < timer_at_) arm_timer();
  }
  void clear_deadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void arm_timer() {
    timer_armed_ = true;
    timer_at_ = deadline_;
    // Every arm bumps the generation, so a wait from an earlier arm, cancelled by expires_at or
    // already queued, finds a newer generation and does nothing.
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->timer_armed_ = false;
      // The deadline was cleared after arming: the firing is ignored and the timer stays disarmed
      // until the next set_deadline.
      if ( self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        self->on_timeout();
      } else {
        self->arm_timer();
      }
    });
  }

  // Unlike clear_deadline, this also bumps the generation and cancels the wait. The pending
  // handler then drops its shared_ptr, so the connection can be destroyed.
  void stop_deadline() {
    clear_deadline();
    ++timer_gen_;
    timer_.cancel();
  }

  ServerCore& core_;
  size_t loop_index_;
  tcp::socket sock_;
  // Built on the socket's executor, so its handler runs on the connection's loop like the rest of
  // its state.
  asio::steady_timer timer_{sock_.get_executor()};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timer_at_;
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
};

// shutting_down_ is set before the registries are read, so a connection registered after the
// snapshot sees the flag and drains itself. Each loop's connections are drained by a task posted
// to that loop, since their state belongs to its thread. Connections already destroyed fail lock()
// and are skipped.
void ServerCore::begin_drain() {
  shutting_down_ = true;
  for (size_t i = 0; i < loops_.size(); ++i) {
    std::vector<std::weak_ptr<Connection>> conns;
    {
      std::lock_guard lock(registries_[i].mutex);
      for (auto& [raw, weak] : registries_[i].conns) conns.push_back(weak);
    }
    asio::post(*loops_[i], [conns = std::move(conns)] {
      for (auto& w : conns) {
        if (auto c = w.lock()) c->drain();
      }
    });
  }
}

// ---- HTTP/1.1 -----------------------------------------------------------------------------

class H1Connection;

// Holds the request's generation. Once the connection has moved on to another request, or closed,
// every call through a stale exchange is dropped or reports gone. Its shared_ptr keeps the
// connection alive while the handler has it.
class H1Exchange : public Exchange {
 public:
  H1Exchange(std::shared_ptr<H1Connection> conn, uint64_t gen)
      : conn_(std::move(conn)), gen_(gen) {}
  void respond(Reply reply) override;
  bool gone() const override;
  void on_gone(std::function<void()> f) override;
  void post(std::function<void()> f) override;

 private:
  std::shared_ptr<H1Connection> conn_;
  uint64_t gen_;
};

class H1Connection : public Connection, public BodySink {
 public:
  // Bytes the Sniffer already read go into the read buffer first, so the parser sees the request
  // from its first byte.
  H1Connection(ServerCore& core, size_t loop, tcp::socket sock, std::string_view initial)
      : Connection(core, loop, std::move(sock)) {
    auto mb = buf_.prepare(initial.size());
    asio::buffer_copy(mb, asio::buffer(initial.data(), initial.size()));
    buf_.commit(initial.size());
  }
  ~H1Connection() override {
    // An upstream stream still producing is cancelled, so it stops writing into this sink.
    if (stream_) stream_->cancel();
  }

  void start() { read_header(); }

  void on_timeout() override { close(); }

  // Idle and incomplete requests end at once; a request already being handled is answered.
  void drain() override {
    // A request in Handling or Writing is left to finish. write_reply sees draining_ and adds
    // connection: close, then after_flush closes.
    draining_ = true;
    if (state_ == State::Reading) close();
  }

  // Exchange support.
  void respond(uint64_t gen, Reply reply) {
    // Only the first reply for the current generation is written. Clearing gone_cb_ means a later
    // close does not report an answered call as abandoned.
    if (gen != gen_ || closed_ || client_gone_) return;
    gone_cb_ = nullptr;
    write_reply(std::move(reply));
  }
  bool gone(uint64_t gen) const { return gen != gen_ || closed_ || client_gone_; }
  void set_on_gone(uint64_t gen, std::function<void()> f) {
    if (gen == gen_) gone_cb_ = std::move(f);
  }

  // BodySink: the upstream's answer, chunk by chunk.
  bool on_data(std::string_view chunk) override {
    // An empty chunk is skipped because in chunked framing a zero-size chunk would end the body.
    // Returning false after close tells the producer to stop.
    if (closed_ || chunk.empty()) return !closed_;
    if (chunked_) {
      char size[32];
      // Chunk size line in hex: 300 bytes give "12c\r\n".
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      out_.append(size, static_cast<size_t>(n));
      out_.append(chunk);
      out_.append("\r\n");
    } else {
      out_.append(chunk);
    }
    schedule_flush();
    // Backpressure: once 256 KiB are unsent the producer pauses, and flush's completion resumes it
    // when the backlog falls below the mark.
    return out_.size() < kOutputHighWater;
  }
  void on_end(bool ok) override {
    // The producer is finished; dropping it first keeps close() from cancelling it and flush from
    // resuming it.
    stream_.reset();
    if (closed_) return;
    if (!ok) {
      // The head has gone out; the only way to tell the client is to cut the connection.
      keep_alive_ = false;
      // Bytes already queued are still sent; after_flush then closes instead of reading another
      // request.
      abort_after_flush_ = true;
    } else if (chunked_) {
      // The terminating zero-size chunk.
      out_.append("0\r\n\r\n");
    } else {
      keep_alive_ = false;  // close-delimited body (HTTP/1.0 client)
    }
    reply_complete_ = true;
    schedule_flush();
  }

 private:
  enum class State { Reading, Handling, Writing };

  std::shared_ptr<H1Connection> self() {
    return std::static_pointer_cast<H1Connection>(shared_from_this());
  }

  // Starts each request afresh. Draining closes only when nothing is buffered, so a pipelined
  // request already in buf_ is still read and answered with connection: close.
  void read_header() {
    state_ = State::Reading;
    if (draining_ && buf_.size() == 0) {
      close();
      return;
    }
    parser_.emplace();
    // A head above 64 KiB fails the parse after some bytes have arrived, so it is answered 400.
    parser_->header_limit(64 * 1024);
    // Routing comes before the body limit; the limit is set once the route is known.
    parser_->body_limit(boost::none);
    // Bytes already buffered mean a head has begun, so the head timeout applies at once; otherwise
    // the idle keep-alive timeout applies.
    head_started_ = buf_.size() > 0;
    set_deadline(head_started_ ? timeouts().head : timeouts().keep_alive_idle);
    read_head_some();
  }

  void read_head_some() {
    http::async_read_some(sock_, buf_, *parser_,
                          [self = self()](beast::error_code ec, size_t) { self->on_head_some(ec); });
  }

  void on_head_some(beast::error_code ec) {
    if (closed_) return;
    // The parser stops after each read; reading goes on until the head is complete.
    if (!ec && !parser_->is_header_done()) {
      if (!head_started_ && parser_->got_some()) {
        // The head's time runs from its first byte; an idle connection has its own limit.
        head_started_ = true;
        set_deadline(timeouts().head);
      }
      if (draining_) {
        close();
        return;
      }
      read_head_some();
      return;
    }
    on_header(ec);
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      // A client that closes, resets, or errs before sending anything gets no answer. Only a head
      // that started and then failed to parse is answered 400.
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          !parser_->got_some()) {
        close();
        return;
      }
      // A malformed head: answer 400 and close.
      keep_alive_ = false;
      begin_handling();
      write_reply(empty_reply(400));
      return;
    }
    auto& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    // A HEAD reply keeps its headers, content-length included, but sends no body bytes.
    head_request_ = req.method() == http::verb::head;
    // A body framed by anything but a final `chunked` would be read as none, and its bytes as
    // the next request.
    if (req.find(http::field::transfer_encoding) != req.end() && !parser_->chunked()) {
      keep_alive_ = false;
      begin_handling();
      write_reply(empty_reply(400));
      return;
    }
    const auto method = req.method_string();
    const auto target = req.target();
    const Route route = route_of(std::string_view(method.data(), method.size()),
                                 std::string_view(target.data(), target.size()));
    if (route != Route::Mcp) {
      // The body is not read; a request that carries one ends the connection.
      if (!parser_->is_done()) keep_alive_ = false;
      begin_handling();
      write_reply(empty_reply(route == Route::NotFound ? 404 : 405));
      return;
    }
    // A declared length over the limit is refused before any body byte is read, and the connection
    // closes because the body stays unread.
    if (const auto length = parser_->content_length(); length && *length > kBodyLimit) {
      keep_alive_ = false;
      begin_handling();
      write_reply(buffer_failure(413, "length limit exceeded"));
      return;
    }
    // From here a chunked body, or one with no declared length, fails with body_limit once it
    // passes the limit, and on_body turns that into 413.
    parser_->body_limit(kBodyLimit);
    // The request's headers are the head's fields only: trailer fields that arrive after a
    // chunked body never join them.
    headers_ = HeaderMap();
    for (const auto& f : req) {
      auto n = f.name_string();
      auto v = f.value();
      headers_.add(std::string_view(n.data(), n.size()), std::string_view(v.data(), v.size()));
    }
    // The interim 100 Continue goes only when a body is still to come. It leaves ahead of the
    // final reply because both share out_.
    auto expect = req[http::field::expect];
    if (!parser_->is_done() &&
        ascii_iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      out_.append("HTTP/1.1 100 Continue\r\n\r\n");
      schedule_flush();
    }
    set_deadline(timeouts().body);
    read_body_some();
  }

  void read_body_some() {
    if (parser_->is_done()) {
      on_body({});
      return;
    }
    http::async_read_some(sock_, buf_, *parser_, [self = self()](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) {
        self->on_body(ec);
        return;
      }
      // Draining ends a request whose body is still arriving, as it does an unfinished head.
      if (self->draining_) {
        self->close();
        return;
      }
      self->set_deadline(self->timeouts().body);  // the body's limit runs between reads
      self->read_body_some();
    });
  }

  void on_body(beast::error_code ec) {
    if (closed_) return;
    // Any body error closes the connection, since what follows the broken framing cannot be
    // placed; body_limit becomes 413, and anything else 400 with beast's message.
    if (ec) {
      keep_alive_ = false;
      begin_handling();
      if (ec == http::error::body_limit) {
        write_reply(buffer_failure(413, "length limit exceeded"));
      } else {
        write_reply(buffer_failure(400, ec.message()));
      }
      return;
    }
    begin_handling();
    // The body moves into a shared string and the parser is reset, so its buffer is not kept while
    // the handler runs.
    auto body = std::make_shared<const std::string>(std::move(parser_->get().body()));
    parser_.reset();
    // Started before the handler, so a disconnect during the call is noticed.
    watch_client();
    core_.handler_(context(), std::move(headers_), std::move(body),
                   std::make_shared<H1Exchange>(self(), gen_));
  }

  // The generation bump makes every exchange from an earlier request stale. Clearing the deadline
  // leaves the handler's time unbounded here.
  void begin_handling() {
    clear_deadline();
    state_ = State::Handling;
    ++gen_;
    reply_complete_ = false;
    abort_after_flush_ = false;
  }

  // While the handler works, a closed client connection means the call is abandoned.
  void watch_client() {
    const uint64_t gen = gen_;
    sock_.async_wait(tcp::socket::wait_read, [self = self(), gen](beast::error_code ec) {
      if (gen != self->gen_ || self->state_ != State::Handling || self->closed_) return;
      if (!ec && self->buf_.size() == 0) {
        char probe;
        const ssize_t n = ::recv(self->sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;  // pipelined
      } else if (!ec) {
        return;
      }
      self->client_gone_ = true;
      // The callback is moved out and cleared before it runs, so it runs at most once even though
      // close() below also looks at gone_cb_.
      auto cb = std::move(self->gone_cb_);
      self->gone_cb_ = nullptr;
      if (cb) cb();
      self->close();
    });
  }

  // Serialises the whole head into out_. close_after is fixed here, so a drain that began during
  // handling still ends the connection.
  void write_reply(Reply reply) {
    state_ = State::Writing;
    const bool close_after = !keep_alive_ || draining_;
    out_.append("HTTP/1.1 ");
    out_.append(std::to_string(reply.status));
    out_.push_back(' ');
    out_.append(reason_phrase(reply.status));
    out_.append("\r\n");
    for (const auto& [name, value] : reply.headers.entries()) {
      out_.append(name);
      out_.append(": ");
      out_.append(value);
      out_.append("\r\n");
    }
    if (close_after) out_.append("connection: close\r\n");
    // For 1xx, 204 and 304 no length header is written, and an upstream stream offered with them
    // is cancelled.
    if (!may_have_body(reply.status)) {
      // No body, no framing: anything more would be read as the start of the next reply.
      if (reply.stream) reply.stream->cancel();
      out_.append("\r\n");
      reply_complete_ = true;
    } else if (reply.stream) {
      // Streamed bodies use chunked framing only for HTTP/1.1 non-HEAD requests. An HTTP/1.0
      // client gets a body ended by the connection closing, so keep-alive is turned off.
      chunked_ = version_ >= 11 && !head_request_;
      if (chunked_) out_.append("transfer-encoding: chunked\r\n");
      if (!chunked_) keep_alive_ = false;
      out_.append("\r\n");
      // HEAD: the head alone is the whole reply, and the producer is stopped.
      if (head_request_) {
        reply.stream->cancel();
        reply_complete_ = true;
      } else {
        stream_ = std::move(reply.stream);
        stream_->start(this);
      }
    } else {
      // A buffered body is sent with its length; for HEAD the length is still the body's, but no
      // bytes follow.
      out_.append("content-length: ");
      out_.append(std::to_string(reply.body.size()));
      out_.append("\r\n\r\n");
      if (!head_request_) out_.append(reply.body);
      reply_complete_ = true;
    }
    // A closing reply stays closing, because after_flush reads keep_alive_.
    if (close_after) keep_alive_ = false;
    schedule_flush();
  }

  // Gathers everything produced in this turn of the loop into one write.
  void schedule_flush() {
    // Everything appended in one loop turn goes out in one write. While a write is in flight, its
    // completion calls flush, so no post is needed.
    if (flush_scheduled_ || writing_ || closed_) return;
    flush_scheduled_ = true;
    asio::post(loop(), [self = self()] {
      self->flush_scheduled_ = false;
      self->flush();
    });
  }

  void flush() {
    if (writing_ || closed_) return;
    if (out_.empty()) {
      after_flush();
      return;
    }
    writing_ = true;
    // The swap lets out_ keep collecting while inflight_ is on the wire, since async_write needs
    // its buffer unchanged until it completes.
    inflight_.swap(out_);
    out_.clear();
    asio::async_write(sock_, asio::buffer(inflight_),
                      [self = self()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->inflight_.clear();
                        if (ec) {
                          self->close();
                          return;
                        }
                        if (self->stream_ && self->out_.size() < kOutputHighWater) {
                          self->stream_->resume();
                        }
                        // Sends what built up during the write; with nothing left, it moves on
                        // through after_flush.
                        self->flush();
                      });
  }

  // Acts only when out_ is empty and the reply is complete: it closes, or reads the next request,
  // whose bytes may already be in buf_.
  void after_flush() {
    if (state_ != State::Writing || !reply_complete_) return;
    if (abort_after_flush_ || !keep_alive_) {
      close();
      return;
    }
    read_header();
  }

  // Idempotent. It cancels any producer, and if the handler is still working it reports the call
  // abandoned. Pending reads and writes then complete with errors and see closed_, and stopping
  // the deadline releases the timer's hold on the connection.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (stream_) {
      auto s = std::move(stream_);
      s->cancel();
    }
    auto cb = std::move(gone_cb_);
    gone_cb_ = nullptr;
    if (state_ == State::Handling) {
      client_gone_ = true;
      if (cb) cb();
    }
    stop_deadline();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  beast::flat_buffer buf_;
  HeaderMap headers_;
  bool head_started_ = false;

  // Rebuilt for each request; optional so it can be dropped once the body is taken.
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::Reading;
  // Raised once per request by begin_handling; exchanges compare their copy against it.
  uint64_t gen_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool draining_ = false;
  bool closed_ = false;
  bool client_gone_ = false;
  bool chunked_ = false;
  bool reply_complete_ = false;
  bool abort_after_flush_ = false;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  std::string out_;
  std::string inflight_;
  std::shared_ptr<BodyStream> stream_;
  std::function<void()> gone_cb_;
};

void H1Exchange::respond(Reply reply) {
  conn_->respond(gen_, std::move(reply));
}
bool H1Exchange::gone() const {
  return conn_->gone(gen_);
}
void H1Exchange::on_gone(std::function<void()> f) {
  conn_->set_on_gone(gen_, std::move(f));
}
// Runs f on the connection's loop, which is how handler code on other threads gets back to the
// connection's state.
void H1Exchange::post(std::function<void()> f) {
  asio::post(conn_->loop(), std::move(f));
}

// ---- HTTP/2 (prior knowledge) ---------------------------------------------------------------

class H2Connection;

// One h2 request and its reply. It is touched only on the connection's loop and shared with
// H2Exchange, so it outlives its entry in streams_.
struct H2Stream {
  int32_t id = 0;
  std::string method, path;
  HeaderMap headers;
  std::string body;
  size_t unconsumed = 0;  // body bytes still counted against the connection's window
  // Set once the body passes the limit; the stream is then dispatched at once for a 413.
  bool too_large = false;
  // Set once; later headers and data for the stream are ignored.
  bool dispatched = false;
  // Only the first reply is submitted; this also keeps the gone callback from firing for an
  // answered call.
  bool responded = false;
  bool closed = false;
  // Reply body.
  std::string out;
  // How much of out has been handed to nghttp2; out is cleared once all of it has.
  size_t out_pos = 0;
  bool out_end = false;
  // read_body returned DEFERRED, so resume_stream must call nghttp2_session_resume_data before
  // nghttp2 reads this stream again.
  bool deferred = false;
  std::shared_ptr<BodyStream> stream;
  std::unique_ptr<BodySink> sink;
  std::function<void()> gone_cb;
};

// Holds the stream itself rather than its id, so replies and gone checks still work after
// on_stream_close has removed it from the map.
class H2Exchange : public Exchange {
 public:
  H2Exchange(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  void respond(Reply reply) override;
  bool gone() const override;
  void on_gone(std::function<void()> f) override;
  void post(std::function<void()> f) override;

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> st_;
};

class H2Connection : public Connection {
 public:
  H2Connection(ServerCore& core, size_t loop, tcp::socket sock, std::string initial)
      : Connection(core, loop, std::move(sock)), initial_(std::move(initial)) {}
  ~H2Connection() override {
    for (auto& [id, st] : streams_) {
      if (st->stream) st->stream->cancel();
    }
  }

  // Builds the nghttp2 server session with this object as user data, submits SETTINGS and the
  // connection window, then feeds the bytes the Sniffer read. False means the session could not be
  // made or those bytes were rejected.
  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Request bodies give back connection window only once the handler has them, so that
    // what one connection buffers is bounded by its window.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_server_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    session_.reset(session);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, iv, 2);
    // Stream id 0 addresses the connection-level window, not a stream's.
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                          kConnectionWindow);
    set_deadline(timeouts().keep_alive_idle);
    // The preface, and whatever followed it in the first read, are processed before any socket
    // read.
    if (!feed(initial_.data(), initial_.size())) return false;
    initial_.clear();
    read_more();
    flush();
    return true;
  }

  void on_timeout() override { close(); }

  // A request still arriving may wait between reads as long as a body may; a connection with
  // no stream open is idle; one whose requests are all being handled waits for them.
  void update_deadline() {
    if (incomplete_ > 0) {
      set_deadline(timeouts().body);
    } else if (streams_.empty()) {
      set_deadline(timeouts().keep_alive_idle);
    } else {
      clear_deadline();
    }
  }

  // No new streams; streams whose request is still arriving are refused, the others finish.
  void drain() override {
    // GOAWAY names the last stream nghttp2 has processed, so higher ids are not served. Streams
    // not yet dispatched get REFUSED_STREAM, while dispatched ones keep their reply path. flush
    // closes the connection once nghttp2 wants neither to read nor to write.
    if (draining_ || closed_) return;
    draining_ = true;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    for (auto& [id, st] : streams_) {
      if (!st->dispatched) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      }
    }
    flush();
  }

  // Exchange support.
  void respond(const std::shared_ptr<H2Stream>& st, Reply reply);
  bool gone(const H2Stream& st) const { return st.closed || closed_; }

  // Body sink for one stream.
  class Sink : public BodySink {
   public:
    Sink(H2Connection& c, H2Stream* st) : conn_(c), st_(st) {}
    // Appends to the stream's reply buffer and wakes nghttp2's read of it. It returns false once
    // 256 KiB are unsent, pausing the producer until read_body drains the buffer.
    bool on_data(std::string_view chunk) override {
      if (st_->closed || conn_.closed_) return false;
      st_->out.append(chunk);
      conn_.resume_stream(*st_);
      return st_->out.size() - st_->out_pos < kOutputHighWater;
    }
    void on_end(bool ok) override {
      H2Stream* keep = st_;
      auto stream = std::move(keep->stream);  // released when this call returns
      if (keep->closed || conn_.closed_) return;
      // Headers are already out, so a failed stream can only be reset.
      if (!ok) {
        nghttp2_submit_rst_stream(conn_.session_.get(), NGHTTP2_FLAG_NONE, keep->id,
                                  NGHTTP2_INTERNAL_ERROR);
        conn_.flush();
        return;
      }
      // read_body now sets END_STREAM once out is empty.
      keep->out_end = true;
      conn_.resume_stream(*keep);
    }

   private:
    H2Connection& conn_;
    H2Stream* st_;  // the stream owns this sink
  };

 private:
  std::shared_ptr<H2Connection> self() {
    return std::static_pointer_cast<H2Connection>(shared_from_this());
  }

  // nghttp2 runs the callbacks below synchronously inside this call; a negative result is a
  // session error, and the caller closes.
  bool feed(const char* data, size_t n) {
    const ssize_t rv =
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data), n);
    return rv >= 0;
  }

  void read_more() {
    if (closed_ || reading_) return;
    // At most one read is outstanding, and rbuf_ is reused for every read.
    reading_ = true;
    sock_.async_read_some(asio::buffer(rbuf_), [self = self()](beast::error_code ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec || !self->feed(self->rbuf_.data(), n)) {
        self->close();
        return;
      }
      // After each read: recompute the deadline, send the frames the callbacks produced, and read
      // again.
      self->update_deadline();
      self->flush();
      self->read_more();
    });
  }

  void flush() {
    if (closed_) return;
    if (writing_) return;
    // Collects frames until about 64 KiB are pending, then writes; the completion's flush picks up
    // the rest.
    while (wbuf_.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        close();
        return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) {
      // Nothing to send and nghttp2 wants neither to read nor to write, as after a GOAWAY once its
      // streams are done: the session is over.
      if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
        close();
      }
      return;
    }
    writing_ = true;
    inflight_.swap(wbuf_);
    wbuf_.clear();
    asio::async_write(sock_, asio::buffer(inflight_),
                      [self = self()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->inflight_.clear();
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->flush();
                      });
  }

  void schedule_flush() {
    // Posted rather than run at once, so replies submitted inside nghttp2's receive callbacks are
    // sent after the callback returns. flush itself returns early while a write is in flight.
    if (flush_scheduled_ || closed_) return;
    flush_scheduled_ = true;
    asio::post(loop(), [self = self()] {
      self->flush_scheduled_ = false;
      self->flush();
    });
  }

  void resume_stream(H2Stream& st) {
    // Only a stream that read_body deferred needs resuming; the flush is scheduled either way to
    // send the new data.
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(session_.get(), st.id);
    }
    schedule_flush();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    stop_deadline();
    // Every stream is marked gone before the map is cleared, which cancels producers and reports
    // unanswered calls abandoned; exchanges still hold their streams.
    for (auto& [id, st] : streams_) mark_gone(*st);
    streams_.clear();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  static void mark_gone(H2Stream& st) {
    if (st.closed) return;
    st.closed = true;
    if (st.stream) {
      auto s = std::move(st.stream);
      s->cancel();
    }
    auto cb = std::move(st.gone_cb);
    st.gone_cb = nullptr;
    // An answered call is not reported abandoned.
    if (cb && !st.responded) cb();
  }

  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // The stream's buffered body no longer counts against the connection's window.
  void release_window(H2Stream& st) {
    if (st.unconsumed > 0) {
      nghttp2_session_consume_connection(session_.get(), st.unconsumed);
      st.unconsumed = 0;
    }
  }

  // Runs once per stream: on END_STREAM, on the head of a non-MCP request, or as soon as the body
  // passes the limit. Returning the window here is what lets the client send more on this
  // connection.
  void dispatch(const std::shared_ptr<H2Stream>& st) {
    if (st->dispatched) return;
    st->dispatched = true;
    --incomplete_;
    release_window(*st);
    const Route route = route_of(st->method, st->path);
    if (route != Route::Mcp) {
      respond(st, empty_reply(route == Route::NotFound ? 404 : 405));
      return;
    }
    if (st->too_large) {
      respond(st, buffer_failure(413, "length limit exceeded"));
      return;
    }
    auto body = std::make_shared<const std::string>(std::move(st->body));
    st->body.clear();
    core_.handler_(context(), std::move(st->headers), std::move(body),
                   std::make_shared<H2Exchange>(self(), st));
  }

  // nghttp2's data-provider callback. Example: out holds 10 bytes and length is 16384, so 10 are
  // copied, out is cleared, and 10 is returned. The next call copies 0 and, without out_end,
  // returns DEFERRED until resume_stream. With out_end, the call that empties out also sets EOF.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    const size_t avail = st->out.size() - st->out_pos;
    const size_t n = std::min(avail, length);
    std::memcpy(buf, st->out.data() + st->out_pos, n);
    st->out_pos += n;
    if (st->out_pos == st->out.size()) {
      st->out.clear();
      st->out_pos = 0;
    }
    if (st->out.size() - st->out_pos == 0) {
      if (st->out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    // Reading below the high-water mark restarts a paused producer.
    if (st->stream && st->out.size() - st->out_pos < kOutputHighWater) st->stream->resume();
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // Only a request's HEADERS frame opens a stream; trailers and other frames find an existing
    // one.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    self->streams_[st->id] = std::move(st);
    ++self->incomplete_;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // Trailer fields never join the request's headers.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = self->find(frame->hd.stream_id);
    // A dispatched stream's headers are already with the handler, so later fields are dropped.
    if (!st || st->dispatched) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->method = v;
    else if (n == ":path")
      st->path = v;
    else if (!n.empty() && n[0] != ':')
      st->headers.add(n, v);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    nghttp2_session* session = self->session_.get();
    // Each chunk's stream window is returned at once. Only the connection window is held until
    // dispatch, so it alone bounds what is buffered.
    nghttp2_session_consume_stream(session, stream_id, len);
    auto st = self->find(stream_id);
    if (!st || st->dispatched) {
      nghttp2_session_consume_connection(session, len);  // not kept
      return 0;
    }
    st->unconsumed += len;
    // The body is discarded and the stream dispatched for a 413 at once; data that still arrives
    // for it is consumed and dropped above.
    if (st->body.size() + len > kBodyLimit) {
      st->too_large = true;
      st->body.clear();
      self->dispatch(st);  // refused as soon as the limit is passed
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self->find(frame->hd.stream_id);
    if (!st) return 0;
    // END_STREAM on either HEADERS or DATA completes the request. A non-MCP head is answered
    // without waiting for its body, and that body's later data is dropped.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      self->dispatch(st);
    } else if (frame->hd.type == NGHTTP2_HEADERS &&
               frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
               route_of(st->method, st->path) != Route::Mcp) {
      self->dispatch(st);  // answered without its body
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // nghttp2 may report closing a stream this object never tracked or has already removed.
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    // A stream closed before dispatch, reset by the client or refused on drain, gives back its
    // buffered window and leaves the incomplete count.
    if (!st->dispatched) {
      --self->incomplete_;
      self->release_window(*st);
    }
    mark_gone(*st);
    if (!self->closed_) self->update_deadline();
    return 0;
  }

  struct SessionDel {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };
  std::unique_ptr<nghttp2_session, SessionDel> session_;
  size_t incomplete_ = 0;  // streams whose request has not been handed on yet
  std::string initial_;
  std::array<char, 16384> rbuf_{};
  std::string wbuf_, inflight_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  bool reading_ = false, writing_ = false, flush_scheduled_ = false;
  bool draining_ = false, closed_ = false;

  friend class Sink;
};

// At most one reply per open stream. nghttp2_submit_response copies the name-value pairs, so
// status, length and the reply's headers need only last through the call.
void H2Connection::respond(const std::shared_ptr<H2Stream>& st, Reply reply) {
  if (st->closed || closed_ || st->responded) return;
  st->responded = true;
  st->gone_cb = nullptr;
  const std::string status = std::to_string(reply.status);
  std::vector<nghttp2_nv> nva;
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  std::string length;
  for (const auto& [name, value] : reply.headers.entries()) nva.push_back(nv(name, value));
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = &H2Connection::read_body;
  if (!may_have_body(reply.status)) {
    if (reply.stream) reply.stream->cancel();
    // No data provider, so the HEADERS frame itself ends the stream.
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), nullptr);
  } else if (reply.stream) {
    // Streamed: no content-length. The producer writes through a Sink owned by the stream, and
    // read_body defers whenever it gets ahead of the producer.
    st->stream = reply.stream;
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), &prd);
    st->sink = std::make_unique<Sink>(*this, st.get());
    reply.stream->start(st->sink.get());
  } else {
    // Buffered: the whole body sits in out with out_end set, and an empty body needs no DATA
    // frame.
    length = std::to_string(reply.body.size());
    nva.push_back(nv("content-length", length));
    st->out = std::move(reply.body);
    st->out_end = true;
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(),
                            st->out.empty() ? nullptr : &prd);
  }
  schedule_flush();
}

void H2Exchange::respond(Reply reply) {
  conn_->respond(st_, std::move(reply));
}
bool H2Exchange::gone() const {
  return conn_->gone(*st_);
}
void H2Exchange::on_gone(std::function<void()> f) {
  // Registered only while the stream is open.
  if (!st_->closed) st_->gone_cb = std::move(f);
}
void H2Exchange::post(std::function<void()> f) {
  asio::post(conn_->loop(), std::move(f));
}

// ---- protocol detection -------------------------------------------------------------------

// Reads until the first bytes show the HTTP/2 client preface or rule it out.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(ServerCore& core, size_t loop, tcp::socket sock)
      : core_(core), loop_(loop), sock_(std::move(sock)), timer_(sock_.get_executor()) {}
  void start() {
    // The first bytes are a request head's (or the preface's): they get the head's time.
    timer_.expires_after(core_.timeouts_.head);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      // Closing the socket makes the pending read fail, which ends the Sniffer.
      self->sock_.close(ignored);
    });
    read();
  }

 private:
  void read() {
    // Each read appends after what is already in buf_; 4 KiB is far more than the 24-byte preface
    // needs.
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
    // Example: a first read of "PRI * HT" matches the first 8 preface bytes and is shorter than
    // 24, so reading goes on. "POST /mcp" differs at its first byte and goes to HTTP/1.1 at once.
    // Bytes after the preface travel on in initial.
    const size_t cmp = std::min(have_, kPreface.size());
    const bool prefix_matches = std::string_view(buf_.data(), cmp) == kPreface.substr(0, cmp);
    if (prefix_matches && have_ < kPreface.size()) {
      // A half-received preface during shutdown is dropped, and the socket closes with this
      // Sniffer.
      if (core_.shutting_down_) {
        timer_.cancel();
        return;
      }
      read();
      return;
    }
    timer_.cancel();
    // The timer may have fired and closed the socket after this read completed.
    if (!sock_.is_open()) return;
    std::string initial(buf_.data(), have_);
    if (prefix_matches) {
      auto c = std::make_shared<H2Connection>(core_, loop_, std::move(sock_), std::move(initial));
      c->registered();
      // registered() comes before the shutting_down_ check, so a connection that begin_drain's
      // snapshot missed sees the flag and drains itself. h2 drains after start because drain needs
      // the session. h1 drains before start, so read_header ends it unless a request is already
      // buffered.
      if (c->start() && core_.shutting_down_) c->drain();
    } else {
      auto c = std::make_shared<H1Connection>(core_, loop_, std::move(sock_), initial);
      c->registered();
      if (core_.shutting_down_) c->drain();
      c->start();
    }
  }

  ServerCore& core_;
  size_t loop_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::array<char, 4096> buf_{};
  size_t have_ = 0;
};

// ---- run ----------------------------------------------------------------------------------

std::variant<std::shared_ptr<const AppState>, std::string> build_app(
    const PepConfig& config, std::shared_ptr<AuthorizationRuntime> runtime) {
  auto client = UpstreamClient::build(config.upstream_timeout_ms);
  if (auto* err = std::get_if<std::string>(&client)) {
    return "failed to build upstream client: " + *err;
  }
  auto state = std::make_shared<AppState>();
  state->runtime = std::move(runtime);
  state->client = std::get<std::shared_ptr<UpstreamClient>>(std::move(client));
  state->upstream_url = config.upstream_url;
  state->upstream_server = config.upstream_server;
  state->audit = config.audit;
  return std::shared_ptr<const AppState>(std::move(state));
}

namespace {

struct Bound {
  int fd = -1;
  std::string error;
};

std::optional<uint16_t> parse_port(std::string_view s) {
  // Accepts only 1 to 5 decimal digits up to 65535: "", "+80" and "65536" are rejected, and
  // "00080" gives 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// An IP socket address literal ("1.2.3.4:80", "[::1]:80").
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
  std::string_view host, port;
  // Bracketed text is IPv6, as in "[::1]:80"; anything else splits at the last colon as IPv4. A
  // host name, or a bare IPv6 address, gives nullopt and is left to resolve.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    beast::error_code ec;
    auto addr = asio::ip::make_address_v6(std::string(host), ec);
    auto p = parse_port(port);
    if (ec || !p) return std::nullopt;
    return tcp::endpoint(addr, *p);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  beast::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  auto p = parse_port(port);
  if (ec || !p) return std::nullopt;
  return tcp::endpoint(addr, *p);
}

// Resolves a "host:port" text; the error texts are the ones the bind message carries.
std::variant<std::vector<tcp::endpoint>, std::string> resolve(const std::string& text) {
  // The port is checked before any lookup. getaddrinfo is asked for stream sockets with no
  // service, the port is put on each IPv4 and IPv6 result, and other families are skipped. The
  // result may be empty, which the caller reports.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::string("invalid socket address");
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return std::string("invalid port value");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno rather than in gai_strerror's text.
    std::string detail = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
    return "failed to lookup address information: " + detail;
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), *port);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id is kept, so link-local IPv6 results keep their interface.
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), *port);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

Bound bind_one(const tcp::endpoint& ep) {
  const int family = ep.protocol().family();
  // The socket is non-blocking and close-on-exec from creation. SO_REUSEADDR allows binding a port
  // whose old connections linger, and the listen backlog is 128.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, os_error_text(errno)};
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 128) != 0) {
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    return {-1, os_error_text(err)};
  }
  return {fd, {}};
}

// Reports the address the socket actually got, so a configured port of 0 is logged as the port the
// kernel chose; otherwise it falls back to the configured text.
std::string listen_text(int fd, const std::string& fallback) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fallback;
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  return fallback;
}

// These are retried at once as errors of one connection rather than of the listener. Any other
// error, such as running out of descriptors, is logged and retried after a one-second pause.
bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec.value() == EPROTO || ec.value() == EPERM ||
         ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT || ec.value() == EHOSTDOWN ||
         ec.value() == ENONET || ec.value() == EHOSTUNREACH || ec.value() == EOPNOTSUPP ||
         ec.value() == ENETUNREACH;
}

class Acceptor {
 public:
  Acceptor(ServerCore& core, tcp::acceptor acc)
      : core_(core), acc_(std::move(acc)), pause_(acc_.get_executor()) {}
  void start() { next(); }
  void stop() {
    beast::error_code ec;
    pause_.cancel();
    acc_.close(ec);
  }

 private:
  void next() {
    if (core_.shutting_down_) return;
    // Round-robin: accepting onto a loop's io_context creates the socket on that loop, so the
    // connection runs there while accept stays on the main loop.
    const size_t target = turn_++ % core_.loops_.size();
    // Captures this: the Acceptor lives on run_with_handler's stack and is stopped on the main
    // loop before that frame ends.
    acc_.async_accept(*core_.loops_[target], [this, target](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || core_.shutting_down_) return;
      if (ec) {
        if (!transient_accept_error(ec)) {
          const std::string msg = "accept error: " + os_error_text(ec.value());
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
      // Accepted sockets must not leak into programs the process starts.
      ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
      std::make_shared<Sniffer>(core_, target, std::move(s))->start();
      next();
    });
  }

  ServerCore& core_;
  tcp::acceptor acc_;
  asio::steady_timer pause_;
  size_t turn_ = 0;
};

}  // namespace

std::optional<std::string> run(PepConfig config, std::shared_ptr<AuthorizationRuntime> runtime) {
  // A null handler makes run_with_handler install handle_mcp over the built app state.
  return run_with_handler(std::move(config), std::move(runtime), nullptr);
}

std::optional<std::string> run_with_handler(PepConfig config,
                                            std::shared_ptr<AuthorizationRuntime> runtime,
                                            McpHandler handler) {
  auto built = build_app(config, std::move(runtime));
  if (auto* err = std::get_if<std::string>(&built)) return *err;
  auto app = std::get<std::shared_ptr<const AppState>>(std::move(built));
  if (!handler) {
    handler = [app](const RequestContext& ctx, HeaderMap headers,
                    std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange) {
      handle_mcp(app, ctx, std::move(headers), std::move(body), std::move(exchange));
    };
  }

  // Bind.
  std::vector<tcp::endpoint> candidates;
  // A literal address binds without name resolution.
  if (auto lit = parse_literal(config.listen_addr)) {
    candidates.push_back(*lit);
  } else {
    // Name resolution blocks: it runs on a pool thread, never on a loop.
    BlockingPool resolver_pool;
    std::promise<std::variant<std::vector<tcp::endpoint>, std::string>> promise;
    auto future = promise.get_future();
    // The task captures locals by reference, and future.get waits for it, so they outlive it. An
    // exception from resolve becomes an error text.
    resolver_pool.submit([&] {
      try {
        promise.set_value(resolve(config.listen_addr));
      } catch (...) {
        promise.set_value(std::string("task panicked"));
      }
    });
    auto resolved = future.get();
    if (auto* err = std::get_if<std::string>(&resolved)) {
      return "failed to bind " + config.listen_addr + ": " + *err;
    }
    candidates = std::get<std::vector<tcp::endpoint>>(std::move(resolved));
    if (candidates.empty()) {
      return "failed to bind " + config.listen_addr + ": could not resolve to any address";
    }
  }
  Bound bound;
  tcp::endpoint used;
  // Candidates are tried in order and the first that binds wins; if none does, the error reported
  // is the last one's.
  for (const auto& ep : candidates) {
    bound = bind_one(ep);
    used = ep;
    if (bound.fd >= 0) break;
  }
  if (bound.fd < 0) return "failed to bind " + config.listen_addr + ": " + bound.error;

  const std::string listen = listen_text(bound.fd, config.listen_addr);
  QV_LOG(log::Level::Info, kServerTarget, {"message", log::DebugText{"Quorvane MCP PEP listening"}},
         {"event_category", "lifecycle"}, {"listen", listen}, {"upstream", config.upstream_url},
         {"server", config.upstream_server});

  // hardware_concurrency may report 0, so at least one loop is made.
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  auto core = std::make_unique<ServerCore>(app, std::move(handler), threads, config.timeouts);
  std::vector<asio::io_context*> loops;
  for (auto& l : core->loops_) loops.push_back(l.get());
  // The upstream client gets the same loops before any connection exists, and it is detached on
  // both exits below.
  app->client->attach(loops);

  asio::io_context& main_loop = *core->loops_[0];
  tcp::acceptor acc(main_loop);
  beast::error_code ec;
  // The acceptor adopts the bound descriptor on the main loop; if that fails, the descriptor is
  // closed here.
  acc.assign(used.protocol(), bound.fd, ec);
  if (ec) {
    ::close(bound.fd);
    app->client->detach();
    return "server error: " + ec.message();
  }
  Acceptor acceptor(*core, std::move(acc));

  std::vector<std::thread> workers;
  for (auto& l : core->loops_) {
    // One thread per loop, loop 0 included; this thread only waits.
    workers.emplace_back([loop = l.get()] { loop->run(); });
  }

  // Only SIGINT starts the drain; if it cannot be listened for, the drain starts at once.
  std::promise<void> stop_signal;
  auto stop_future = stop_signal.get_future();
  asio::signal_set signals(main_loop);
  beast::error_code sig_ec;
  signals.add(SIGINT, sig_ec);
  // The acceptor starts on the main loop, so its operations, and stop() later, run on the thread
  // that owns it.
  asio::post(main_loop, [&] {
    acceptor.start();
    if (sig_ec) {
      QV_LOG(log::Level::Info, kServerTarget,
             {"message", log::DebugText{"shutdown signal received"}},
             {"event_category", "lifecycle"});
      stop_signal.set_value();
      return;
    }
    signals.async_wait([&](beast::error_code e, int) {
      if (e) return;
      QV_LOG(log::Level::Info, kServerTarget,
             {"message", log::DebugText{"shutdown signal received"}},
             {"event_category", "lifecycle"});
      stop_signal.set_value();
    });
  });

  // Shutdown order: stop accepting, drain and wait until every connection is destroyed, shut the
  // blocking pool, release the signal set on its loop, then let the loops finish and join them.
  stop_future.wait();
  {
    std::promise<void> closed;
    // Run on the main loop and awaited, so no new socket is accepted past this point; Sniffers
    // already running are covered by the drain.
    asio::post(main_loop, [&] {
      acceptor.stop();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  core->begin_drain();
  core->wait_drained();
  // Nothing blocking is left once every connection has gone; this only joins idle threads.
  core->blocking_->shutdown();

  {
    // The signal listener and the acceptor belong to the main loop: release them there.
    std::promise<void> released;
    asio::post(main_loop, [&] {
      beast::error_code e;
      signals.cancel(e);
      signals.clear(e);
      released.set_value();
    });
    released.get_future().wait();
  }
  // With the guards reset and the loops stopped, run() returns on every worker; the upstream
  // client is detached only after the joins.
  for (auto& g : core->guards_) g.reset();
  for (auto& l : core->loops_) l->stop();
  for (auto& t : workers) t.join();
  app->client->detach();
  return std::nullopt;
}

}  // namespace qv::pep
