/*
 * Implements the core of a relayed request that does not depend on the transport, plus small
 * libcurl URL helpers. A request starts in AwaitingHead, holding the exchange and its slot. The
 * transport then does one of three things: it delivers the head with `respond_head`, passes the
 * exchange to a redirect with `hand_over`, or calls `report_failure`, which answers with a 502
 * while no head has gone out. Body bytes go through `pass_on` and wait in `pending_` until `start`
 * attaches the sink. `end_body` reaches the sink only after those bytes are flushed.
 */
#include "pep/upstream/upstream_request.h"

#include "base/log.h"

namespace qv::pep {

UrlHandle parse_url(const std::string& url) {
  UrlHandle u(curl_url());
  // Both an allocation failure and a parse failure give the caller a null handle.
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) u.reset();
  return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart what, unsigned flags) {
  char* part = nullptr;
  // The libcurl-allocated string is copied, then released with `curl_free`.
  if (curl_url_get(u, what, &part, flags) != CURLUE_OK || part == nullptr) return std::nullopt;
  std::string out(part);
  curl_free(part);
  return out;
}

qv::Expected<void, std::string> check_upstream_url(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return qv::unexpected(std::string("out of memory"));
  // No scheme guessing: a URL without one is refused rather than sent over http.
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return qv::unexpected("invalid upstream URL: " + std::string(curl_url_strerror(rc)));
  }
  // The scheme is lowercased so that "HTTPS" is accepted. A missing scheme becomes "" and fails
  // the next check.
  const std::string scheme = ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return qv::unexpected(std::string("invalid upstream URL: the scheme is not http or https"));
  }
  const auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return qv::unexpected(std::string("invalid upstream URL: no host"));
  return {};
}

namespace {
// With no exchange, or an exchange without its own budget, the process-wide budget is used, so
// held-back bytes are always charged somewhere.
std::shared_ptr<ReplyBudget> budget_of(const Exchange* exchange) {
  auto budget = exchange != nullptr ? exchange->reply_budget() : nullptr;
  return budget ? budget : ReplyBudget::process();
}
}  // namespace

UpstreamRequest::UpstreamRequest(std::string upstream_server, std::shared_ptr<Exchange> exchange,
                                 std::shared_ptr<const std::string> body, uint64_t timeout_ms,
                                 UpstreamSlot slot)
    : server_(std::move(upstream_server)),
      exchange_(std::move(exchange)),
      body_(std::move(body)),
      slot_(std::move(slot)),
      timeout_ms_(std::min(timeout_ms, kMaxTimeoutMs)),
      pending_held_(budget_of(exchange_.get())) {}

void UpstreamRequest::cancel_when_gone(Exchange& exchange) {
  // Only a weak reference is captured, so the exchange does not keep the request alive; if the
  // request is already gone, nothing happens.
  exchange.on_gone([weak = weak_from_this()] {
    if (auto r = weak.lock()) r->cancel();
  });
}

bool UpstreamRequest::expired_at_start() {
  if (timeout_ms_ != 0) return false;
  // libcurl would read 0 as "no timeout"; here it is a deadline that has already passed.
  report_failure("operation timed out: the upstream timeout is 0 ms");
  return true;
}

void UpstreamRequest::report_failure(const std::string& error) {
  // The slot goes back to the limit as soon as the request fails, whether or not a head was sent.
  slot_.reset();
  if (life_ == Life::AwaitingHead) {
    life_ = Life::Failed;
    QV_LOG(log::Level::Warn, kUpstreamTarget,
           {"message", log::DebugText{"upstream MCP server unreachable"}},
           {"event_category", "network"}, {"upstream", server_},
           {"error", log::ErrorText{error}});
    // Moving the exchange out means it is answered only once.
    if (auto ex = std::move(exchange_)) ex->respond(bad_gateway("upstream MCP server unavailable"));
    return;
  }
  // Once the head has gone out, a failure can only cut the body short; `end_body` ignores this if
  // the body already ended, was handed over or was cancelled.
  end_body(false);
}

void UpstreamRequest::start(BodySink* sink) {
  // This keeps the object alive, because `attach_sink` may end the stream and the sink's callbacks
  // could drop the last other reference.
  auto keep = shared_from_this();
  const bool room = attach_sink(sink);
  // Only a streaming or paused body still has transport I/O to hold back or resume; an ended body
  // was already finished inside `attach_sink`.
  if (life_ != Life::Streaming && life_ != Life::Paused) return;
  if (!room) {
    hold_back();
  } else if (life_ == Life::Paused) {
    resume();
  }
}

void UpstreamRequest::cancel() {
  // A second cancel does nothing, so `on_cancel` runs at most once.
  if (life_ == Life::Cancelled) return;
  life_ = Life::Cancelled;
  sink_ = nullptr;
  exchange_.reset();
  // The swap frees the buffer's memory, not just its contents, and the lease reset returns those
  // bytes to the budget.
  std::string().swap(pending_);
  pending_held_.reset();
  on_cancel();
}

void UpstreamRequest::respond_head(Reply reply) {
  if (life_ != Life::AwaitingHead) return;
  life_ = Life::Streaming;
  reply.stream = shared_from_this();
  if (auto ex = std::move(exchange_)) ex->respond(std::move(reply));
}

std::shared_ptr<Exchange> UpstreamRequest::hand_over() {
  if (life_ != Life::AwaitingHead) return nullptr;
  life_ = Life::HandedOver;
  return std::move(exchange_);
}

bool UpstreamRequest::attach_sink(BodySink* sink) {
  sink_ = sink;
  bool room = true;
  if (!pending_.empty()) {
    // The chunk is moved into a local before the sink sees it, so `pending_` is already empty
    // while `on_data` runs.
    std::string chunk = std::move(pending_);
    pending_.clear();
    pending_held_.reset();  // the sink counts them now
    room = sink_->on_data(chunk);
  }
  // A body that ended before the sink arrived is ended for the sink here, after its buffered
  // bytes.
  if (ended()) finish_stream();
  return room;
}

bool UpstreamRequest::pass_on(std::string_view data) {
  if (sink_ != nullptr) return sink_->on_data(data);
  pending_.append(data);
  pending_held_.take(data.size());
  // The return is true only while the budget still reports Read for the buffered size; otherwise
  // the transport should stop reading.
  return pending_held_.budget().room(pending_.size(), pending_.size()) == ReplyRoom::Read;
}

void UpstreamRequest::end_body(bool ok) {
  // A body ends once; after a cancel or a hand-over there is nobody to tell.
  if (ended() || life_ == Life::HandedOver || life_ == Life::Cancelled) return;
  life_ = ok ? Life::Ended : Life::Failed;
  // With no sink attached, the end waits for `attach_sink`, which flushes `pending_` and then
  // finishes.
  if (sink_ != nullptr && pending_.empty()) finish_stream();
}

void UpstreamRequest::finish_stream() {
  BodySink* s = sink_;
  // `sink_` is cleared before `on_end`, so a re-entrant call cannot end the body twice.
  sink_ = nullptr;
  if (s != nullptr) s->on_end(life_ == Life::Ended);
}

uint64_t UpstreamRequest::remaining_ms() const {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         ServerClock::now() - started_)
                         .count();
  // With a 5000 ms timeout and 4200 ms spent, 800 remains. Once 5000 ms or more is spent the
  // result is 1, never 0, because `expired_at_start` treats 0 as already past.
  return timeout_ms_ > static_cast<uint64_t>(spent) ? timeout_ms_ - spent : 1;
}

}  // namespace qv::pep
