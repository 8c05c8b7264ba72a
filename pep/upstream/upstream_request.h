#pragma once
// What a relayed request is whichever client carries it: the exchange waiting for the head, the
// slot it holds, the streamed body, its failures, its cancellation and its deadline. libcurl's
// transfer and the plain HTTP/1.1 client each plug their own I/O into this core, and a redirect
// moves the request from one to the other.
#include "base/expected.h"
#include "pep/http/http_types.h"
#include "pep/limits/reply_budget.h"
#include "pep/limits/server_clock.h"
#include "pep/upstream/upstream_shared.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::pep {

// Owner of a parsed URL.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
// `url` parsed (no scheme guessing), or null when it does not parse.
UrlHandle parse_url(const std::string& url);
// One part of a parsed URL, or nothing when it has none.
std::optional<std::string> url_part(CURLU* u, CURLUPart what, unsigned flags = 0);
// Refuses, with the reason, a `url` that cannot be relayed to: it does not parse, has no host,
// or its scheme is not http or https.
qv::Expected<void, std::string> check_upstream_url(const std::string& url);

// A loop's reading of the upstream URL. The URL is fixed for the server's life, so the last
// one seen and what was made of it are kept.
template <class T>
class UrlMemo {
 public:
  template <class Read>
  const T& get(const std::string& url, Read&& read) {
    if (!known_ || url != url_) {
      value_ = read(url);
      url_ = url;
      known_ = true;
    }
    return value_;
  }

 private:
  bool known_ = false;
  std::string url_;
  T value_{};
};

class UpstreamRequest : public BodyStream, public std::enable_shared_from_this<UpstreamRequest> {
 public:
  // The request is cancelled when the client goes before its reply is complete.
  void cancel_when_gone(Exchange& exchange);
  // With a timeout of 0 the deadline has passed before the request starts: it fails at once
  // and true is returned.
  bool expired_at_start();
  // Answers with the 502 (before the head) or ends the body with an error (after it). The
  // transport has let go of its connection first.
  void report_failure(const std::string& error);

  void start(BodySink* sink) final;
  void cancel() final;

 protected:
  // The request's life as its client sees it. It only moves down this list, except between
  // Streaming and Paused; Cancelled can follow any state.
  enum class Life : uint8_t {
    AwaitingHead,  // the exchange waits for the upstream's head
    Streaming,     // the head went out with this request as its body, which is coming
    Paused,        // as Streaming, but the transport reads no more of it until `resume`
    Ended,         // the body is complete: the sink hears so once it is attached
    Failed,        // answered with a 502, or the body broke off
    HandedOver,    // a redirect that another request carries on: nothing more comes from here
    Cancelled,     // the client went: nothing more is delivered
  };

  UpstreamRequest(std::string upstream_server, std::shared_ptr<Exchange> exchange,
                  std::shared_ptr<const std::string> body, uint64_t timeout_ms,
                  UpstreamSlot slot = {});

  // The transport's part of `start` when the sink has no room yet.
  virtual void hold_back() = 0;
  // The transport's part of `cancel`: stop its I/O and let go of the upstream exchange.
  virtual void on_cancel() = 0;

  // This request as the transport's own type, for the callbacks that keep it alive.
  template <class Self>
  std::shared_ptr<Self> shared_as() {
    return std::static_pointer_cast<Self>(shared_from_this());
  }
  // Hands the final head, with this request as its body, to the exchange.
  void respond_head(Reply reply);
  // Takes the exchange away for a redirect that another request carries on; no head follows.
  std::shared_ptr<Exchange> hand_over();
  // Attaches the sink and hands it what came before it; false when the sink asks for a pause.
  // A body that has already ended ends for the sink too.
  bool attach_sink(BodySink* sink);
  // Passes body bytes on to the sink, or keeps them until it comes (at most one read-ahead, and
  // none past its client's reply budget); false when no more should be read for now.
  bool pass_on(std::string_view data);
  // The upstream's body is over (`ok`) or broke off.
  void end_body(bool ok);

  // A sink that refused a chunk stops the reading until `resume`.
  void pause() {
    if (life_ == Life::Streaming) life_ = Life::Paused;
  }
  bool ended() const { return life_ == Life::Ended || life_ == Life::Failed; }

  // Starts the deadline's clock: the server's, which tests move past the timeout.
  void start_clock() {
    started_ = ServerClock::now();
    deadline_ = started_ + std::chrono::milliseconds(timeout_ms_);
  }
  ServerClock::time_point deadline_at() const { return deadline_; }
  // What is left of the timeout, at least 1 ms: for the rest of a redirect chain.
  uint64_t remaining_ms() const;
  std::string timed_out_text() const {
    return "operation timed out after " + std::to_string(timeout_ms_) + " milliseconds";
  }

  const std::string server_;
  std::shared_ptr<Exchange> exchange_;  // until the head is delivered
  const std::shared_ptr<const std::string> body_;  // the request's body, sent as it is
  UpstreamSlot slot_;                   // until the upstream exchange ends
  const uint64_t timeout_ms_;

  BodySink* sink_ = nullptr;
  std::string pending_;  // body bytes that arrived before the sink was attached
  ReplyLease pending_held_;  // pending_ in its client's reply budget
  Life life_ = Life::AwaitingHead;

 private:
  // Ends the sink's body, ok when the life is Ended. The caller keeps this object alive across
  // the call.
  void finish_stream();

  ServerClock::time_point started_, deadline_;
};

}  // namespace qv::pep
