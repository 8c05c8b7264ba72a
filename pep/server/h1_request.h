#pragma once
// The request side of an HTTP/1.1 connection: its head and body read from the connection's
// buffer, both counted in the request budget (body_admission.h), and the requests refused from
// their head or for their body.
#include "pep/server/h1_request_reader.h"

#include <boost/beast/core/error.hpp>

#include <optional>

namespace qv::pep {

class H1Connection;

class H1RequestSide {
 public:
  explicit H1RequestSide(H1Connection& conn) : conn_(conn) {}

  // A new parser for the next request, whose head is read from what is buffered first.
  void read_header();
  // What a read's end means for the request being parsed.
  boost::beast::error_code read_outcome(boost::beast::error_code ec);
  // Parsing what is buffered comes first; the socket is read only when that is not enough.
  // (Beast's composed read would also post its completion and copy executors each time.)
  void read_head_some();
  // The request and what counts it go (a refusal, a stalled request, the connection's close),
  // with the read buffer: the rest of the input is never read.
  void drop();
  // The budget has taken this request's bytes back: it stalled while they were short.
  void end_stalled();
  // No more requests are read: the parser goes with what it holds.
  void end() {
    drop();
    parser_.reset();
  }

 private:
  // Feeds the buffered bytes to the parser, up to the end of the head or of the whole request.
  boost::beast::error_code feed(bool head);
  void on_head_some(boost::beast::error_code ec);
  void on_header(boost::beast::error_code ec);
  void read_body_some();
  // The read left the body short: judged by its admission, and refused if it must be.
  bool within_budget();
  void refuse_over_budget();
  void on_body(boost::beast::error_code ec);

  H1Connection& conn_;
  std::optional<RequestReader> parser_;  // with the request's admission
};

}  // namespace qv::pep
