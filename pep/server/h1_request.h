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

// What the request side may ask of its connection, which keeps the phase, the deadline, the
// socket and the request's reply.
class H1RequestOwner {
 public:
  // The next request's admission in the request budget, the connection its holder (it ends
  // the request when the admission stalls).
  virtual RequestAdmission admit() = 0;
  // The whole request budget: a body declared larger could never be held.
  virtual size_t request_budget_limit() = 0;
  // Whether a request's host and target must name this machine.
  virtual bool guards_loopback() const = 0;
  // The deadline of a head to come: its own limit once its first byte is in, else the limit
  // of an idle connection.
  virtual void await_head() = 0;
  // The first byte of a head came to an idle connection: the head's limit runs from it.
  virtual void head_begun() = 0;
  virtual bool reading_head() const = 0;
  // One read from the socket into the side (take_input); `done` comes from the loop with how
  // it ended, unless the connection has closed or begun lingering meanwhile.
  virtual void read_more(std::function<void(boost::beast::error_code)> done) = 0;
  // The head is whole: what the connection does once the reply is out, and how a streamed
  // reply body is framed.
  virtual void head_read(H1AfterReply after, H1Framing framing) = 0;
  // A body for /mcp is read: its limit runs between reads.
  virtual void body_begun() = 0;
  virtual bool reading_body() const = 0;
  // A read brought more of the body: its limit starts again, unless the drain set it.
  virtual void body_read_on() = 0;
  // The interim answer to a client that waits for it before it sends its body.
  virtual void write_continue() = 0;
  // Answers a request refused before it was handed on; `after` Close leaves the rest of the
  // request unread, the client may still be sending it.
  virtual void refuse(Reply reply, H1AfterReply after) = 0;
  // The request is whole: the client's limits stop while it is answered.
  virtual void begin_handling() = 0;
  // The handler takes the request; its reply comes back through the connection.
  virtual void handle(HeaderMap headers, std::shared_ptr<const std::string> body) = 0;
  virtual bool closed() const = 0;
  virtual void close() = 0;

 protected:
  ~H1RequestOwner() = default;
};

class H1RequestSide {
 public:
  explicit H1RequestSide(H1RequestOwner& owner) : owner_(owner) {}

  // A new parser for the next request, whose head is read from what is buffered first.
  void read_header();
  // The request and what counts it go (a refusal, a stalled request, the connection's close):
  // the rest of the input is never read.
  void drop();
  // The budget has taken this request's bytes back: it stalled while they were short.
  void end_stalled();
  // No more requests are read: the parser goes with what it holds.
  void end() {
    drop();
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
  // What a read's end means for the request being parsed.
  boost::beast::error_code read_outcome(boost::beast::error_code ec);
  // Parsing what is buffered comes first; the socket is read only when that is not enough.
  // (Beast's composed read would also post its completion and copy executors each time.)
  void read_head_some();
  // Feeds the buffered bytes to the parser, up to the end of the head or of the whole request.
  boost::beast::error_code feed(bool head);
  void on_head_some(boost::beast::error_code ec);
  void on_header(boost::beast::error_code ec);
  void read_body_some();
  // The read left the body short: judged by its admission, and refused if it must be.
  bool within_budget();
  void refuse_over_budget();
  void on_body(boost::beast::error_code ec);

  H1RequestOwner& owner_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestReader> parser_;  // with the request's admission
};

}  // namespace qv::pep
