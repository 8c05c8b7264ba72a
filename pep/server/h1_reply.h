#pragma once
// The reply side of an HTTP/1.1 connection: the reply's head and a whole body, or the
// upstream's body relayed as it comes (chunked, or until the close for HTTP/1.0), and what it
// holds for its client in the reply budget (the connection's ReplyAccount). It talks to its
// connection only through H1ReplyOwner.
#include "pep/http/http_types.h"
#include "pep/limits/progress.h"
#include "pep/server/h1_reply_form.h"
#include "pep/server/reply_account.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <string_view>

namespace qv::pep {

// What the reply side may ask of its connection, which keeps the phase, what follows the
// reply and the writes.
class H1ReplyOwner {
 public:
  // The reply says it closes the connection: its request asked for that, or the server drains.
  virtual bool closing_after_reply() const = 0;
  // The connection closes once this reply is out.
  virtual void close_after_reply() = 0;
  // The reply is whole: what is left of it is being written.
  virtual void reply_whole() = 0;
  // The reply's head is in hand, its body streams from the upstream.
  virtual void reply_relayed() = 0;
  // What the side holds goes out (begin_write): at once for a whole reply, else gathered with
  // what else this turn of the loop produces.
  virtual void schedule_flush() = 0;
  virtual bool closed() const = 0;
  virtual void close() = 0;

 protected:
  ~H1ReplyOwner() = default;
};

class H1ReplySide : public BodySink {
 public:
  H1ReplySide(H1ReplyOwner& owner, ReplyAccount& replies) : owner_(owner), replies_(replies) {}

  // How the next reply's streamed body is framed, from its request's head.
  void frame_as(H1Framing framing) { framing_ = framing; }

  // Writes the reply to the request being answered: its head, then its body whole or as the
  // upstream streams it.
  void write(Reply reply);
  // The interim answer to a client that waits for it before it sends its body.
  void write_continue();

  // BodySink: the upstream's answer, chunk by chunk.
  bool on_data(std::string_view chunk) override;
  void on_end(bool ok) override;

  // Nothing is waiting to be written.
  bool nothing_to_write() const { return out_.empty(); }
  // What is to be written, handed over to the write, which holds it from now on; what comes
  // meanwhile is gathered in `spare` (the buffer of the last write, for its capacity). Its
  // budget bytes are now the write's.
  std::string begin_write(std::string spare) {
    spare.clear();
    std::string bytes = std::exchange(out_, std::move(spare));
    flight_held_ = out_held_;
    out_held_ = 0;
    return bytes;
  }
  // `n` bytes of the write went out: what the client takes, for the stall rule.
  void written(size_t n);
  // The write is done: its bytes have left the budget.
  void write_done();
  // An idle connection keeps no reply buffer.
  void release_buffer() { std::string().swap(out_); }

  void budget_room();
  void shed_stalled();
  // The connection closed: what it held leaves the budget and the relay stops.
  void stop();
  // The connection is going: the relay, if any, stops.
  void cancel_stream() {
    if (stream_) stream_->cancel();
  }

 private:
  // The status line and the reply's own fields, names as they are held (lower case).
  void append_head_start(const Reply& reply, bool close_after);
  void count_reply(size_t n);
  bool read_on();

  H1ReplyOwner& owner_;
  // The connection's reply bytes in the reply budget, which ends its stalled replies.
  ReplyAccount& replies_;
  H1Framing framing_ = H1Framing::Chunked;
  std::string out_;  // gathered for the next write
  std::shared_ptr<BodyStream> stream_;
  // Reply bytes in the reply budget: those in out_, and those of the write in flight.
  size_t out_held_ = 0, flight_held_ = 0;
  // What the client has taken since its reply last went from nothing held to held.
  Progress taken_;
};

}  // namespace qv::pep
