#pragma once
// The request side of an HTTP/1.1 connection: its head and body read from the bytes the
// connection reads into it, both counted in the request budget (request_admission.h), and the
// requests refused from their head or for their body. It talks to its connection only through
// H1RequestOwner.
#include "pep/http/http_types.h"
#include "pep/server/h1_reply_form.h"
#include "pep/server/h1_request_reader.h"
#include "pep/server/request_admission.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::pep {

// What the request side tells its connection as it reads a request (a head began, a head is
// whole, a body began, the request is whole or refused), and the little it needs of it: a
// request's admission, one more read, and the interim answer. The connection decides its phase
// and its deadlines from what it is told; the side never sets them.
class H1RequestOwner {
 public:
  // The next request's admission in the request budget, the connection its holder (it ends
  // the request when the admission stalls).
  virtual RequestAdmission admit() = 0;
  // One read from the socket into the side (take_input). `done` comes from the loop with how
  // it ended, unless the connection has closed or begun lingering meanwhile.
  virtual void read_more(std::function<void(boost::beast::error_code)> done) = 0;
  // A read brought a head's first bytes, and left it short.
  virtual void head_begun() = 0;
  // The head is whole: what the connection does once the reply is out, and how a streamed
  // reply body is framed. Its refusal, if any, comes next.
  virtual void head_read(H1AfterReply after, H1Framing framing) = 0;
  // The head was let through: its body, if it has one, is read from now.
  virtual void body_begun() = 0;
  // The interim answer to a client that waits for it before it sends its body.
  virtual void write_continue() = 0;
  // The request ends refused, before it was handed on; `after` Close leaves the rest of it
  // unread, the client may still be sending it.
  virtual void refuse(Reply reply, H1AfterReply after) = 0;
  // The request is whole and let through: the handler takes it, and its reply comes back
  // through the connection.
  virtual void handle(HeaderMap headers, std::shared_ptr<const std::string> body) = 0;
  // Nothing of a request can be read any more (the client left, or its head was refused with
  // nothing known to answer): the connection ends.
  virtual void close() = 0;

 protected:
  ~H1RequestOwner() = default;
};

// What the side's refusals go by, fixed for its connection's life.
struct H1RequestTerms {
  // A request's host and target must name this machine.
  bool guard_loopback = false;
  // The whole request budget: a body declared larger could never be held.
  size_t budget_limit = 0;
};

class H1RequestSide {
 public:
  H1RequestSide(H1RequestOwner& owner, H1RequestTerms terms) : owner_(owner), terms_(terms) {}

  // A new parser for the next request, whose head is read from what is buffered first.
  void read_header();
  // The budget has taken this request's bytes back: it stalled while they were short.
  void end_stalled();
  // No more requests are read (the connection lingers or closes): the parser goes with what
  // it holds, and the rest of the input is never read.
  void end() {
    drop();
    reading_ = Reading::Nothing;
    parser_.reset();
  }

  // The bytes the client sent that no request has taken yet: appended by each read, taken by
  // the parser. What came past a request's end waits here for the next one.
  void take_input(boost::asio::const_buffer bytes) {
    buf_.commit(boost::asio::buffer_copy(buf_.prepare(bytes.size()), bytes));
  }
  size_t buffered() const { return buf_.size(); }
  // The buffer gives back what it grew by beyond what it holds.
  void shrink_input() { buf_.shrink_to_fit(); }
  // Nothing more is read: the buffer goes.
  void release_input() {
    buf_.clear();
    buf_.shrink_to_fit();
  }

 private:
  // What the side is reading: a head (from before its first byte), a body, or nothing (its
  // request was handed on, refused or ended). A read or a stall that comes after the request
  // went its way finds Nothing and lets it be.
  enum class Reading { Head, Body, Nothing };

  // The request's bytes leave the budget (a refusal from its head or for its body, a stalled
  // request, the connection's end).
  void drop();
  // The request ends with `reply`; nothing more of it is read.
  void refuse(Reply reply, H1AfterReply after);
  // What a read's end means for the request being parsed.
  boost::beast::error_code read_outcome(boost::beast::error_code ec);
  // Parsing what is buffered comes first; the socket is read only when that is not enough.
  // (Beast's composed read would also post its completion and copy executors each time.)
  void read_head_some();
  // Feeds the buffered bytes to the parser, up to the end of the head or of the whole request.
  boost::beast::error_code feed(bool head);
  // `first_bytes`: the read brought the head's first bytes.
  void on_head_some(boost::beast::error_code ec, bool first_bytes);
  void on_header(boost::beast::error_code ec);
  void read_body_some();
  // The read left the body short: judged by its admission, and refused if it must be.
  bool within_budget();
  void refuse_over_budget();
  void on_body(boost::beast::error_code ec);

  H1RequestOwner& owner_;
  const H1RequestTerms terms_;
  Reading reading_ = Reading::Nothing;
  boost::beast::flat_buffer buf_;
  std::optional<RequestReader> parser_;  // with the request's admission
};

}  // namespace qv::pep
