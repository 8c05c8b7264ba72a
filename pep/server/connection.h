#pragma once
// The connection base both protocols build on: registration for the drain, the deadline, the
// connection's life and its write side.
#include "pep/http/send_now.h"
#include "pep/limits/reply_budget.h"
#include "pep/limits/server_clock.h"
#include "pep/server/reply_account.h"
#include "pep/server/request_admission.h"
#include "pep/server/server_core.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qv::pep {

// Common to both protocols: registration with the server for the drain, the deadline, the
// connection's life, its write side, and its reply bytes in the server's reply budget (the
// connection, as their holder, ends its stalled replies and reads on when there is room), and
// the holder of its requests' admissions (the connection ends the stalled ones).
class Connection : public std::enable_shared_from_this<Connection>,
                   public DrainTarget,
                   public ReplyHolder,
                   public RequestHolder {
 public:
  Connection(ServerCore& core, size_t loop, tcp::socket sock)
      : core_(core),
        loop_index_(loop),
        sock_(std::move(sock)),
        replies_(core.reply_budget(), *this, core.loop(loop), core.loop_handle(loop)) {}
  virtual ~Connection() { core_.connection_closed(loop_index_, this); }
  void registered() {
    core_.connection_opened(loop_index_, this, weak_from_this());
    replies_.attach(weak_from_this());
  }
  // Finish what is in progress, accept nothing new, then close.
  void drain() override = 0;
  asio::io_context& loop() { return core_.loop(loop_index_); }
  RequestContext context() { return RequestContext{loop(), core_.blocking(), core_.budget()}; }
  const std::shared_ptr<ReplyBudget>& reply_budget() const { return core_.reply_budget(); }
  std::shared_ptr<LoopHandle> request_loop() final { return core_.loop_handle(loop_index_); }
  std::weak_ptr<void> request_life() final { return weak_from_this(); }

 protected:
  // Serving; finishing what is in hand and taking nothing new; the socket shut. Each only ever
  // moves forward.
  enum class Life { Open, Draining, Closed };
  // Nothing being written; a flush posted to the loop, to gather what this turn produces; a
  // write in flight (on_write_done ends it).
  enum class Output { Idle, FlushPosted, Writing };

  bool closed() const { return life_ == Life::Closed; }
  bool draining() const { return life_ == Life::Draining; }
  // False when the connection was no longer open.
  bool begin_draining() {
    if (life_ != Life::Open) return false;
    life_ = Life::Draining;
    return true;
  }
  // False when it was closed already: the caller has nothing left to undo.
  bool mark_closed() {
    if (life_ == Life::Closed) return false;
    life_ = Life::Closed;
    return true;
  }
  bool writing() const { return output_ == Output::Writing; }

  const ConnectionTimeouts& timeouts() const { return core_.timeouts(); }
  // A head, a body, an idle wait or a stalled reply ran out of time.
  virtual void on_timeout() = 0;

  // One lazily moved deadline per connection: moving it costs no system call. The timer never
  // waits longer than the shortest limit, so a new deadline is never earlier than the armed
  // one; when it fires before the deadline it waits again for the rest.
  void set_deadline(std::chrono::milliseconds after) {
    set_deadline_at(ServerClock::now() + after);
  }
  void set_deadline_at(ServerClock::time_point at) {
    deadline_ = at;
    if (!timer_at_ || deadline_ < *timer_at_) arm_timer();
  }
  void clear_deadline() { deadline_ = ServerClock::time_point::max(); }
  void arm_timer() {
    const auto& t = timeouts();
    const auto shortest = std::min({t.head, t.body, t.keep_alive_idle, t.send});
    timer_at_ = std::min(deadline_, ServerClock::now() + shortest);
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(*timer_at_);
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->timer_gen_) return;
      self->timer_at_.reset();
      if (self->deadline_ == ServerClock::time_point::max()) return;
      if (ServerClock::now() >= self->deadline_) {
        self->on_timeout();
      } else {
        self->arm_timer();
      }
    });
  }

  void stop_deadline() {
    clear_deadline();
    ++timer_gen_;
    timer_at_.reset();
    timer_.cancel();
  }

  // Runs `flush` on the next turn of the loop, once however often it is asked for, unless a
  // write is in flight (its end flushes) or the connection has closed.
  void post_flush() {
    if (closed() || output_ != Output::Idle) return;
    output_ = Output::FlushPosted;
    asio::post(loop(), [self = shared_from_this()] {
      if (self->output_ != Output::FlushPosted) return;  // a write began meanwhile
      self->output_ = Output::Idle;
      self->flush();
    });
  }
  virtual void flush() = 0;

  // Writes `bytes`, which the connection holds from now until on_write_done (or the close), one
  // write at a time, so that each write that makes progress counts for the send deadline. Calls
  // on_write_progress after each write that moved, on_write_done when all is out; a failed write
  // closes the connection.
  void start_write(std::string bytes) {
    output_ = Output::Writing;
    written_ = std::move(bytes);
    inflight_ = asio::buffer(written_);
    write_some();
  }
  // The buffer of the last write, emptied, for the next write's bytes to be gathered in, so that
  // its capacity goes on from write to write; none while a write is in flight.
  std::string spent_write_buffer() {
    if (output_ == Output::Writing) return {};
    written_.clear();
    return std::exchange(written_, std::string());
  }
  // An idle connection keeps no buffer of its last write: the next one makes its own.
  void release_write_buffer() {
    if (output_ != Output::Writing) std::string().swap(written_);
  }
  // `n` bytes went out; `more`: bytes of this write are still to go.
  virtual void on_write_progress(size_t n, bool more) = 0;
  virtual void on_write_done() = 0;
  virtual void close() = 0;

  // The server's shared state, the loop the connection runs on, its socket and its replies'
  // bytes in the reply budget: what both protocols use, each through its own calls.
  ServerCore& core() { return core_; }
  const ServerCore& core() const { return core_; }
  size_t loop_index() const { return loop_index_; }
  tcp::socket& socket() { return sock_; }
  ReplyAccount& replies() { return replies_; }

 private:
  ServerCore& core_;
  size_t loop_index_;
  tcp::socket sock_;
  ReplyAccount replies_;

  // Calls of on_write_done made from inside a write: bounded, so that a client pipelining
  // requests that are answered at once cannot deepen the stack without end.
  static constexpr int kMaxInlineWrites = 4;

  void write_some() {
    if (inline_writes_ < kMaxInlineWrites) {
      auto keep = shared_from_this();
      boost::system::error_code ec;
      const size_t n = send_now(sock_, inflight_, ec);
      if (ec) {
        output_ = Output::Idle;
        close();
        return;
      }
      if (n > 0) {
        inflight_ += n;
        const bool more = inflight_.size() > 0;
        on_write_progress(n, more);
        if (closed()) return;
        if (!more) {
          output_ = Output::Idle;
          written_.clear();
          ++inline_writes_;
          on_write_done();
          --inline_writes_;
          return;
        }
      }
    }
    sock_.async_write_some(
        inflight_, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (self->closed()) return;
          if (ec) {
            self->output_ = Output::Idle;
            self->close();
            return;
          }
          self->inflight_ += n;
          const bool more = self->inflight_.size() > 0;
          self->on_write_progress(n, more);
          if (more) {
            self->write_some();
            return;
          }
          self->output_ = Output::Idle;
          self->written_.clear();
          self->on_write_done();
        });
  }

  Life life_ = Life::Open;
  Output output_ = Output::Idle;
  ServerTimer timer_{sock_.get_executor()};
  ServerClock::time_point deadline_ = ServerClock::time_point::max();
  std::optional<ServerClock::time_point> timer_at_;  // set while the timer waits
  uint64_t timer_gen_ = 0;
  std::string written_;          // the bytes of the write in flight, then its spent buffer
  asio::const_buffer inflight_;  // what is still to go of them
  int inline_writes_ = 0;
};

}  // namespace qv::pep
