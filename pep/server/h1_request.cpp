#include "pep/server/h1_request.h"

#include "pep/server/canned_replies.h"
#include "pep/server/loopback_guard.h"
#include "pep/server/read_buffer.h"
#include "pep/server/request_refusal.h"
#include "pep/server/route.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <memory>
#include <string>
#include <utility>

namespace qv::pep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

void H1RequestSide::read_header() {
  parser_.emplace(owner_.admit());
  parser_->header_limit(kMaxRequestHead);
  // Routing comes before the body limit; the limit is set once the route is known.
  parser_->body_limit(boost::none);
  reading_ = Reading::Head;
  // A request the client sent ahead in the same read as the last is parsed from the buffer;
  // the rest of what it sent ahead is read from the socket now.
  read_head_some();
}

beast::error_code H1RequestSide::feed(bool head) {
  beast::error_code ec;
  while (buf_.size() > 0 && !(head ? parser_->is_header_done() : parser_->is_done())) {
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (head) parser_->head_length += used;
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

beast::error_code H1RequestSide::read_outcome(beast::error_code ec) {
  if (ec == asio::error::eof) {
    if (parser_->got_some()) {
      ec = {};
      parser_->put_eof(ec);
    } else {
      ec = http::error::end_of_stream;
    }
  }
  return ec;
}

void H1RequestSide::read_head_some() {
  const beast::error_code ec = feed(true);
  if (ec || parser_->is_header_done()) {
    on_header(ec);
    return;
  }
  // The head waits for more bytes in the side's buffer, which grows with it: it is a body
  // that has not yet begun. Refused, with nothing of the request known to answer, it closes the
  // connection as the head's limit does.
  parser_->admission.head(buf_.size() > 0 ? buf_.capacity() : 0, buf_.size(), false);
  if (!parser_->admission.wait()) {
    reading_ = Reading::Nothing;
    owner_.close();
    return;
  }
  owner_.read_more([this](beast::error_code ec) {
    const bool had_some = parser_->got_some();
    ec = read_outcome(ec);
    if (!ec) ec = feed(true);
    on_head_some(ec, !had_some && parser_->got_some());
  });
}

void H1RequestSide::on_head_some(beast::error_code ec, bool first_bytes) {
  if (!ec && !parser_->is_header_done()) {
    // Until its first byte the connection is idle; from it on, a head is under way.
    if (first_bytes) owner_.head_begun();
    read_head_some();
    return;
  }
  on_header(ec);
}

void H1RequestSide::on_header(beast::error_code ec) {
  using AfterReply = H1AfterReply;
  using Framing = H1Framing;
  // Answered from its head: nothing of it stays counted.
  auto refuse_head = [this](Reply reply, AfterReply after) {
    drop();
    refuse(std::move(reply), after);
  };
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        !parser_->got_some()) {
      reading_ = Reading::Nothing;
      owner_.close();
      return;
    }
    // A malformed head: answer 400 and close.
    refuse_head(empty_reply(parser_->too_many_fields ? 431 : 400), AfterReply::Close);
    return;
  }
  RequestReader& req = *parser_;
  // The head is whole: it takes its parsed fields now, and the buffer it arrived in gives back
  // what it grew by beyond a read.
  if (buf_.capacity() > kThreadReadBuffer) buf_.shrink_to_fit();
  req.admission.head(head_bytes(req.headers, req.method.size() + req.target.size()),
                     req.head_length, true);
  owner_.head_read(req.keep_alive() ? AfterReply::NextRequest : AfterReply::Close,
                   req.verb == http::verb::head ? Framing::HeadOnly
                   : req.version >= 11          ? Framing::Chunked
                                                : Framing::UntilClose);
  // The body of a request answered from its head is not read; one that carries a body ends
  // the connection.
  const AfterReply unread = req.is_done() ? AfterReply::NextRequest : AfterReply::Close;
  // A body framed by anything but a final `chunked` would be read as none, and its bytes as
  // the next request. A coding before it would be left undone: none is implemented.
  if (req.has_transfer_encoding) {
    const uint16_t refusal = !req.chunked() ? 400 : transfer_coding_refusal(req.headers);
    if (refusal != 0) {
      refuse_head(empty_reply(refusal), AfterReply::Close);
      return;
    }
  }
  RequestFacts facts;
  Expected<void, std::string> allowed;
  if (terms_.guard_loopback) {
    allowed = check_loopback_request(req.headers, absolute_target_authority(req.target),
                                     "request target authority");
    if (!allowed) facts.foreign_host = &allowed.error();
  }
  facts.route = route_of(req.method, req.target);
  // A body larger than the whole budget could never be held: refused before the client is
  // asked for it. (Nothing is counted for what a head declares.)
  const auto length = req.content_length();
  facts.body_over_limit = length && *length > kBodyLimit;
  facts.body_over_budget = length && *length > terms_.budget_limit;
  if (const RequestRefusal refusal = first_refusal(facts); refusal != RequestRefusal::None) {
    // Refused for its host or route, it may leave the connection to the next request; for its
    // body's size, the body is not read and the connection ends.
    const bool for_head =
        refusal == RequestRefusal::ForeignHost || refusal == RequestRefusal::NotFound ||
        refusal == RequestRefusal::NotAllowed;
    refuse_head(refusal_reply(refusal, facts, req.headers),
                for_head ? unread : AfterReply::Close);
    return;
  }
  req.body_limit(kBodyLimit);
  reading_ = Reading::Body;
  owner_.body_begun();
  // A client that waits for 100 Continue sends its body apart: one longer than a read will
  // wait holding bytes, and if the budget would refuse it, it is refused before it is asked for.
  const bool asks_first =
      !req.is_done() && req.expect && ascii_iequals(*req.expect, "100-continue");
  const auto declared = req.content_length();
  if (asks_first && (!declared || *declared > kThreadReadBuffer) && !req.admission.ask()) {
    refuse_over_budget();
    return;
  }
  if (asks_first) owner_.write_continue();
  read_body_some();
}

void H1RequestSide::read_body_some() {
  const beast::error_code ec = feed(false);
  if (ec || parser_->is_done()) {
    on_body(ec);
    return;
  }
  if (!within_budget()) return;
  owner_.read_more([this](beast::error_code ec) {
    // Ended meanwhile (a stalled body).
    if (reading_ != Reading::Body) return;
    ec = read_outcome(ec);
    if (!ec) ec = feed(false);
    if (ec || parser_->is_done()) {
      on_body(ec);
      return;
    }
    if (!within_budget()) return;
    read_body_some();
  });
}

bool H1RequestSide::within_budget() {
  if (parser_->admission.wait()) return true;
  refuse_over_budget();
  return false;
}

// Its admission has let go of it; the connection closes once the refusal is out: the rest of
// the body is not read.
void H1RequestSide::refuse_over_budget() {
  refuse(request_budget_refusal(parser_->headers), H1AfterReply::Close);
}

void H1RequestSide::end_stalled() {
  if (reading_ == Reading::Nothing || !parser_->admission.ended()) return;
  if (reading_ == Reading::Head) {
    // A head: as when it is refused.
    reading_ = Reading::Nothing;
    owner_.close();
    return;
  }
  if (parser_->admission.ended_costly()) {
    drop();
    refuse_over_budget();
    return;
  }
  drop();
  refuse(buffer_failure(408, kStalledBodyDetail), H1AfterReply::Close);
}

void H1RequestSide::drop() {
  if (parser_) parser_->admission.drop();
}

// The connection may write the reply at once, and with it read the next request's head: the
// side is done with this one first.
void H1RequestSide::refuse(Reply reply, H1AfterReply after) {
  reading_ = Reading::Nothing;
  owner_.refuse(std::move(reply), after);
}

void H1RequestSide::on_body(beast::error_code ec) {
  if (ec) {
    const bool too_many_fields = parser_->too_many_fields;
    drop();
    refuse(too_many_fields                 ? empty_reply(431)
           : ec == http::error::body_limit ? buffer_failure(413, "length limit exceeded")
                                           : buffer_failure(400, ec.message()),
           H1AfterReply::Close);
    return;
  }
  if (!parser_->admission.judge()) {
    refuse_over_budget();
    return;
  }
  reading_ = Reading::Nothing;
  std::shared_ptr<const std::string> body = parser_->admission.hand_off();
  HeaderMap headers = std::move(parser_->headers);
  parser_.reset();
  owner_.handle(std::move(headers), std::move(body));
}

}  // namespace qv::pep
