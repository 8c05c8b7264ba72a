#include "pep/server/h1_request.h"

#include "pep/server/h1_connection.h"
#include "pep/server/loopback_guard.h"
#include "pep/server/route.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <memory>
#include <string>
#include <utility>

namespace qv::pep {

namespace beast = boost::beast;
namespace http = boost::beast::http;

void H1RequestSide::read_header() {
  parser_.emplace();
  parser_->header_limit(64 * 1024);
  // Routing comes before the body limit; the limit is set once the route is known.
  parser_->body_limit(boost::none);
  conn_.set_deadline(conn_.phase_ == H1Connection::Phase::ReadingHead
                         ? conn_.timeouts().head
                         : conn_.timeouts().keep_alive_idle);
  // Requests the client sent ahead are parsed from the buffer even while the watch read is
  // still out; only when they run short does the watch read serve as the next read.
  read_head_some();
}

beast::error_code H1RequestSide::feed(bool head) {
  beast::error_code ec;
  auto& buf = conn_.buf_;
  while (buf.size() > 0 && !(head ? parser_->is_header_done() : parser_->is_done())) {
    const size_t used = parser_->put(buf.data(), ec);
    buf.consume(used);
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
  conn_.read_more([self = conn_.self()](beast::error_code ec) {
    if (!ec) ec = self->request_.feed(true);
    self->request_.on_head_some(ec);
  });
}

void H1RequestSide::on_head_some(beast::error_code ec) {
  if (conn_.closed()) return;
  if (!ec && !parser_->is_header_done()) {
    if (conn_.phase_ == H1Connection::Phase::Idle && parser_->got_some()) {
      // The head's time runs from its first byte; an idle connection has its own limit.
      conn_.phase_ = H1Connection::Phase::ReadingHead;
      conn_.set_deadline(conn_.timeouts().head);
    }
    read_head_some();
    return;
  }
  on_header(ec);
}

void H1RequestSide::on_header(beast::error_code ec) {
  using AfterReply = H1Connection::AfterReply;
  using Framing = H1Connection::Framing;
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        !parser_->got_some()) {
      conn_.close();
      return;
    }
    // A malformed head: answer 400 and close.
    conn_.refuse(empty_reply(parser_->too_many_fields ? 431 : 400), AfterReply::Close);
    return;
  }
  RequestReader& req = *parser_;
  conn_.after_reply_ = req.keep_alive() ? AfterReply::NextRequest : AfterReply::Close;
  conn_.framing_ = req.verb == http::verb::head ? Framing::HeadOnly
                   : req.version >= 11          ? Framing::Chunked
                                                : Framing::UntilClose;
  // The body of a request answered from its head is not read; one that carries a body ends
  // the connection.
  const AfterReply unread = req.is_done() ? AfterReply::NextRequest : AfterReply::Close;
  // A body framed by anything but a final `chunked` would be read as none, and its bytes as
  // the next request. A coding before it would be left undone: none is implemented.
  if (req.has_transfer_encoding) {
    const uint16_t refusal = !req.chunked() ? 400 : transfer_coding_refusal(req.headers);
    if (refusal != 0) {
      conn_.refuse(empty_reply(refusal), AfterReply::Close);
      return;
    }
  }
  if (conn_.core_.loopback_guard()) {
    if (auto allowed = check_loopback_request(req.headers, absolute_target_authority(req.target),
                                              "request target authority");
        !allowed) {
      conn_.refuse(refuse_foreign_host(allowed.error()), unread);
      return;
    }
  }
  const Route route = route_of(req.method, req.target);
  if (route != Route::Mcp) {
    conn_.refuse(empty_reply(route == Route::NotFound ? 404 : 405), unread);
    return;
  }
  if (const auto length = req.content_length(); length && *length > kBodyLimit) {
    conn_.refuse(buffer_failure(413, "length limit exceeded"), AfterReply::Close);
    return;
  }
  // A body larger than the whole budget could never be held: refused before the client is
  // asked for it. (Nothing is counted for what a head declares.)
  if (const auto length = req.content_length();
      length && *length > conn_.core_.budget().limit()) {
    conn_.refuse(request_budget_refusal(req.headers), AfterReply::Close);
    return;
  }
  req.body_limit(kBodyLimit);
  lease_ = BudgetLease(conn_.core_.budget().shared_from_this());
  conn_.phase_ = H1Connection::Phase::ReadingBody;
  conn_.set_deadline(conn_.timeouts().body);
  // A client that waits for 100 Continue sends its body apart: one longer than a read will
  // wait holding bytes, and if the budget would refuse it, it is refused before it is asked for.
  const bool asks_first =
      !req.is_done() && req.expect && ascii_iequals(*req.expect, "100-continue");
  const auto declared = req.content_length();
  if (!within_budget(asks_first && (!declared || *declared > kThreadReadBuffer))) return;
  if (asks_first) conn_.reply_.write_continue();
  read_body_some();
}

void H1RequestSide::read_body_some() {
  const beast::error_code ec = feed(false);
  if (ec || parser_->is_done()) {
    on_body(ec);
    return;
  }
  if (!within_budget(!parser_->body.empty())) return;
  watch_body();
  conn_.read_more([self = conn_.self()](beast::error_code ec) {
    H1RequestSide& request = self->request_;
    // Ended meanwhile (a stalled body).
    if (self->phase_ != H1Connection::Phase::ReadingBody) return;
    if (!ec) ec = request.feed(false);
    if (ec || request.parser_->is_done()) {
      request.on_body(ec);
      return;
    }
    if (!request.within_budget(!request.parser_->body.empty())) return;
    // The body's limit runs between reads; in the drain, from the drain on (H1Connection::drain).
    if (!self->draining()) self->set_deadline(self->timeouts().body);
    request.read_body_some();
  });
}

// Counts the body read so far (what its buffer takes) in the request budget. A body that
// `waits` holding bytes (what has arrived of it ends short, or it has so waited before) is
// judged as it grows (or, holding nothing yet, before its client is asked for it): if it
// finds the budget spent once stalled or slow bodies have given theirs back, it is refused,
// and the connection closes once the refusal is out: the rest of the body is not read.
// However small: one body per connection exempt would let every connection hold one (see
// kStallBytes). A body that never waits holding bytes, whole in one read (with its head, or
// in the read after it), is never refused: the read bounds it and it goes on at once.
bool H1RequestSide::within_budget(bool waits) {
  lease_.hold(parser_->body.capacity());
  const size_t grew = std::exchange(parser_->arrived, 0);
  watch_.arrived(grew, lease_.bytes());
  const bool judged = waits && (grew > 0 || parser_->body.empty());
  if (!judged || !lease_.over() || conn_.core_.budget().make_room(&watch_)) return true;
  Reply refusal = request_budget_refusal(parser_->headers);
  drop_body();
  conn_.refuse(std::move(refusal), H1Connection::AfterReply::Close);
  return false;
}

// The body waits for more bytes: from now on the budget's stall rule may end it. One that
// holds nothing yet has nothing to give: it is watched once it has bytes.
void H1RequestSide::watch_body() {
  if (watch_.active() || parser_->body.empty()) return;
  watch_ = BodyWatch(
      conn_.core_.budget().shared_from_this(),
      [weak = std::weak_ptr<H1Connection>(conn_.self()), loop = &conn_.loop()] {
        asio::post(*loop, [weak] {
          if (auto self = weak.lock()) self->request_.end_stalled();
        });
      },
      parser_->body.size(), lease_.bytes());
}

// The budget has taken this body's bytes back: it stalled while they were short.
void H1RequestSide::end_stalled() {
  if (conn_.closed() || conn_.phase_ != H1Connection::Phase::ReadingBody || !watch_.ended()) {
    return;
  }
  drop_body();
  conn_.refuse(buffer_failure(408, kStalledBodyDetail), H1Connection::AfterReply::Close);
}

void H1RequestSide::drop_body() {
  if (parser_) std::string().swap(parser_->body);
  watch_.release(lease_);
}

void H1RequestSide::on_body(beast::error_code ec) {
  if (conn_.closed()) return;
  if (ec) {
    const bool too_many_fields = parser_->too_many_fields;
    drop_body();
    conn_.refuse(too_many_fields                 ? empty_reply(431)
                 : ec == http::error::body_limit ? buffer_failure(413, "length limit exceeded")
                                                 : buffer_failure(400, ec.message()),
                 H1Connection::AfterReply::Close);
    return;
  }
  if (!within_budget(watch_.active())) return;
  conn_.begin_handling();
  // A small body leaves the budget now; a large one stays in it until its last holder lets go.
  std::shared_ptr<const std::string> body;
  if (parser_->body.size() > kSmallRequestBody) {
    body = held_body(std::move(parser_->body), std::move(lease_));
  } else {
    lease_.reset();
    body = std::make_shared<const std::string>(std::move(parser_->body));
  }
  watch_.reset();
  HeaderMap headers = std::move(parser_->headers);
  parser_.reset();
  conn_.watch_client();
  conn_.core_.handle(conn_.context(), std::move(headers), std::move(body),
                     std::make_shared<H1Exchange>(conn_.self(), conn_.gen_));
}

}  // namespace qv::pep
