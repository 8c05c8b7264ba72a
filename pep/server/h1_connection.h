#pragma once
// An HTTP/1.1 connection: its socket's input, its deadline, and the phase machine that takes it
// from one request to its reply and on to the next. Reading each request (its head, its body
// in the request budget, the refusals) is in h1_request.h; writing its reply (the head, a whole
// body or the upstream's chunks, the reply budget's hooks) in h1_reply.h.
#include "pep/server/config.h"
#include "pep/server/connection.h"
#include "pep/server/connection_exchange.h"
#include "pep/server/h1_reply.h"
#include "pep/server/h1_reply_form.h"
#include "pep/server/h1_request.h"
#include "pep/server/read_buffer.h"
#include "pep/server/server_core.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv::pep {

// Bytes a client sends ahead while its request is being answered (the next requests, pipelined)
// are not read until the reply is out: they wait in the socket, and the kernel's receive buffer
// bounds them. What came past the request's end in the read that ended it is kept, at its size,
// for the next request: at most one read (kThreadReadBuffer), held by the connection outside the
// request budget, so that however many connections hold it, it keeps no other request's bytes
// out. A client that leaves meanwhile is still seen (watch_client).

class H1Connection;

class H1Exchange : public ConnectionExchange<H1Connection> {
 public:
  H1Exchange(std::shared_ptr<H1Connection> conn, uint64_t gen)
      : ConnectionExchange(std::move(conn)), gen_(gen) {}
  void respond(Reply reply) override;
  bool gone() const override;
  void on_gone(std::function<void()> f) override;

 private:
  uint64_t gen_;
};

// The lingering close (kLingerBytes, kLingerTime, kMaxLingering in config.h), from the refusal
// that leaves its request unread to the connection's close: one stage, so that a slot is held
// only by a connection that lingers, and what it dropped meanwhile.
class H1Linger {
 public:
  // A request was refused before it had been read to its end: its reply closes lingering.
  void leave_unread() {
    if (stage_ == Stage::Open) stage_ = Stage::Unread;
  }
  bool unread() const { return stage_ == Stage::Unread; }
  // One of the server's lingering slots is taken: the connection lingers.
  void hold_slot() { stage_ = Stage::Holding; }
  // `n` more bytes were dropped; false once they are more than a lingering connection takes.
  bool dropped(size_t n) {
    discarded_ += n;
    return discarded_ <= kLingerBytes;
  }
  // The connection closed: true when it held a slot, which the caller gives back.
  bool end() { return std::exchange(stage_, Stage::Ended) == Stage::Holding; }

 private:
  enum class Stage { Open, Unread, Holding, Ended };
  Stage stage_ = Stage::Open;
  size_t discarded_ = 0;  // bytes dropped while lingering
};

// What the connection knows of its socket's readiness, and how it watches a client that may
// leave while its request is answered: by one wait for readiness, or, once bytes sent ahead
// wait in the socket, in the loop's HangupWatch; never both.
class H1Readiness {
 public:
  // The last read filled the buffer, or bytes came while a request was answered: the next read
  // is tried before waiting (the client's first bytes may have come with more than the
  // listener read).
  bool maybe_readable() const { return maybe_readable_; }
  // A wait for readiness ended: the socket has something.
  void readable() { maybe_readable_ = true; }
  // A read took what there was; `filled`: it filled the buffer, and more may wait.
  void after_read(bool filled) { maybe_readable_ = filled; }

  bool watching() const { return watch_ != Watch::None; }
  bool hangup_watched() const { return watch_ == Watch::Hangup; }
  // The watch's wait for readiness is out; it may outlast its request (it is then let be), and
  // serves the next one's watch.
  void wait_out() { watch_ = Watch::Waiting; }
  void wait_back() {
    if (watch_ == Watch::Waiting) watch_ = Watch::None;
  }
  // Bytes sent ahead wait in the socket; `watched`: the loop's HangupWatch took it.
  void sent_ahead(bool watched) {
    maybe_readable_ = true;
    watch_ = watched ? Watch::Hangup : Watch::None;
  }
  // Out of the HangupWatch; true when it was in it (the watch is to forget it).
  bool unwatch_hangup() {
    if (watch_ != Watch::Hangup) return false;
    watch_ = Watch::None;
    return true;
  }

 private:
  enum class Watch { None, Waiting, Hangup };
  bool maybe_readable_ = true;
  Watch watch_ = Watch::None;
};

// Its two sides tell it what happened to their request and reply (H1RequestOwner, H1ReplyOwner,
// which it implements privately), and it moves its phase and deadlines from that: its own fields
// are written only by its own calls, and each side's only by that side (the reply side hands a
// write the bytes to read, not its buffer).
class H1Connection : public Connection, private H1RequestOwner, private H1ReplyOwner {
 public:
  // `initial` holds the bytes the listener read.
  H1Connection(ServerCore& core, size_t loop, tcp::socket sock, std::string_view initial);
  ~H1Connection() override { reply_.cancel_stream(); }

  void start();

  // An idle connection (no byte of a next request in hand) ends at once. A request whose head
  // or body has begun arriving is read to its end and answered, as is one already being
  // handled; its reply closes the connection.
  // Its own limits bound it: the head's from its first byte, and the body's, which from now on
  // no longer restarts with each read: what is left of the body has one body limit, from the
  // drain or from the end of its head, so a client that trickles it cannot hold the drain.
  void drain() override;

  // Exchange support. A client that went away closed the connection.
  void respond(uint64_t gen, Reply reply) {
    if (gone(gen)) return;
    gone_cb_ = nullptr;
    reply_.write(std::move(reply));
  }
  bool gone(uint64_t gen) const { return gen != gen_ || closed(); }
  void set_on_gone(uint64_t gen, std::function<void()> f) {
    if (gen == gen_) gone_cb_ = std::move(f);
  }

 private:
  // Where the connection is in its request-reply cycle. Each phase has its own time limit.
  enum class Phase {
    Idle,           // no byte of the next request yet: the keep-alive limit
    ReadingHead,    // a head has begun: the head limit, from its first byte
    ReadingBody,    // a body for /mcp: the body limit, between reads
    AwaitingReply,  // the handler has the request: no limit of the client's
    Relaying,       // the reply's head is out, its body still streaming from the upstream
    Finishing,      // the reply is whole; what is left of it is being written
    Lingering,      // a refusal is out and the write side shut: the client's bytes are dropped
  };

  void on_timeout() override { close(); }

  bool closed() const override { return Connection::closed(); }
  bool reading_request() const {
    return phase_ == Phase::Idle || phase_ == Phase::ReadingHead || phase_ == Phase::ReadingBody;
  }
  bool lingering() const { return phase_ == Phase::Lingering; }

  std::shared_ptr<H1Connection> self() {
    return std::static_pointer_cast<H1Connection>(shared_from_this());
  }

  // Starts on the next request, whose head may be buffered already; a connection that drains
  // closes instead once nothing of one is buffered.
  void next_request();

  // H1RequestOwner: what the request side tells as it reads its request, and what it needs.
  RequestAdmission admit() override { return RequestAdmission(core().budget(), *this); }
  // The head's limit runs from its first byte: a connection that was idle begins its head.
  void head_begun() override {
    if (phase_ != Phase::Idle) return;
    phase_ = Phase::ReadingHead;
    set_deadline(timeouts().head);
  }
  void head_read(H1AfterReply after, H1Framing framing) override {
    after_reply_ = after;
    reply_.frame_as(framing);
  }
  // The body's limit runs between its reads, from the start of each (read_more); a body read
  // whole with its head has none. One that begins while the connection drains has one limit,
  // from now.
  void body_begun() override {
    phase_ = Phase::ReadingBody;
    if (draining()) set_deadline(timeouts().body);
  }
  void write_continue() override { reply_.write_continue(); }
  void refuse(Reply reply, H1AfterReply after) override;
  void handle(HeaderMap headers, std::shared_ptr<const std::string> body) override;

  // One read into the request side, its end then handed on from the loop. The end of the
  // input inside a request is a partial message, before any byte of one the end of the stream
  // (H1RequestSide::read_outcome). A read of a body starts the body's limit again; once the
  // connection drains, the limit runs from the drain on (drain), whatever arrives.
  void read_more(std::function<void(boost::beast::error_code)> done) override {
    if (phase_ == Phase::ReadingBody && !draining()) set_deadline(timeouts().body);
    read_some([self = self(), done = std::move(done)](boost::beast::error_code ec) mutable {
      if (self->closed()) return;
      done(ec);
    });
  }

  // One read, appended to the request side's buffer, its handler always called from the loop.
  // While the socket has nothing, the connection waits for it to be readable without a buffer;
  // the bytes are read into the thread's buffer and copied into the request side's. After a
  // read that filled the buffer the next one is tried at once; after one that did not, the
  // wait comes first.
  template <class Handler>
  void read_some(Handler h) {
    if (readiness_.maybe_readable()) {
      boost::beast::error_code ec;
      if (read_now(ec)) {
        asio::post(loop(), [self = self(), h = std::move(h), ec]() mutable {
          if (self->closed() || self->lingering()) return;
          h(ec);
        });
        return;
      }
    }
    // A read still out when the connection starts lingering ends there: nothing more is kept.
    socket().async_wait(tcp::socket::wait_read,
                        [self = self(), h = std::move(h)](boost::beast::error_code ec) mutable {
                          if (self->closed() || self->lingering()) return;
                          if (!ec) {
                            self->readiness_.readable();
                            if (!self->read_now(ec)) {
                              self->read_some(std::move(h));  // woken for nothing
                              return;
                            }
                          }
                          h(ec);
                        });
  }

  // False when the socket had nothing; else true, the bytes appended or the error in `ec`.
  bool read_now(boost::beast::error_code& ec);

  // The request is whole (or refused): the client's limits stop while it is answered.
  void begin_handling() {
    clear_deadline();
    phase_ = Phase::AwaitingReply;
    ++gen_;
  }

  // H1ReplyOwner: what the reply side asks as it writes its reply.
  bool closing_after_reply() const override {
    return after_reply_ == H1AfterReply::Close || draining();
  }
  void close_after_reply() override { after_reply_ = H1AfterReply::Close; }
  void reply_whole() override { phase_ = Phase::Finishing; }
  void reply_relayed() override { phase_ = Phase::Relaying; }

  // The lingering close (kLingerBytes, kLingerTime, kMaxLingering in config.h).
  void linger();
  void discard();

  // While a request is answered, nothing is read: a client that ends its side or resets the
  // connection before its reply is out has gone (client_left). Seen by a wait for readiness while
  // the socket has nothing; once bytes sent ahead wait in it, by the loop's HangupWatch.
  void watch_client();
  void on_client_readable();
  void client_left();
  void stop_watching();
  // The socket holds bytes (or the end of the client's input) not yet read.
  bool sent_ahead_waiting();

  // Gathers everything produced in this turn of the loop into one write. A complete reply has
  // nothing left to gather: it goes at once, without a turn of the loop in between.
  void schedule_flush() override {
    if (writing() || closed()) return;
    if (phase_ == Phase::Finishing) {
      flush();
      return;
    }
    post_flush();
  }
  void flush() override;
  void on_write_progress(size_t n, bool more) override;
  void on_write_done() override;
  void budget_room() override {
    if (closed()) return;
    reply_.budget_room();
  }
  void shed_stalled() override { reply_.shed_stalled(); }
  void end_stalled_request(int32_t) override { request_.end_stalled(); }
  void after_flush();
  void close() override;

  Phase phase_ = Phase::Idle;
  H1AfterReply after_reply_ = H1AfterReply::NextRequest;
  uint64_t gen_ = 0;  // the request being answered, for its exchange
  H1Linger linger_;
  H1Readiness readiness_;
  std::function<void()> gone_cb_;
  H1RequestSide request_{*this, {core().loopback_guard(), core().budget().limit()}};
  H1ReplySide reply_{*this, replies()};
};

}  // namespace qv::pep
