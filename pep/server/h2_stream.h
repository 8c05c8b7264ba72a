#pragma once
// One stream of an h2c connection: its request as it arrives, and its reply as it goes out.
#include "pep/http/http_types.h"
#include "pep/limits/progress.h"
#include "pep/limits/server_clock.h"
#include "pep/server/request_admission.h"
#include "pep/server/request_refusal.h"
#include "pep/server/route.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv::pep {

struct H2Stream;
// A connection's open streams by id.
using H2Streams = std::unordered_map<int32_t, std::shared_ptr<H2Stream>>;

struct H2Stream {
  // Its request arriving; handed on (to the handler, or answered at once); answered; closed
  // (reset, finished, or its connection gone), which may come at any stage.
  enum class Stage { Receiving, Dispatched, Answered, Closed };
  // A request over a limit is refused once it is known whole, or at once for its body.
  enum class Oversize { None, HeaderList, Body };
  // The reply's body: none (no body, or not answered yet); streaming from the upstream, which
  // may leave nghttp2 with nothing to send for now (deferred, until more comes); whole in
  // `out`, the rest to send; cut short by the upstream, what `out` holds to send before the
  // stream is reset; sent to its end.
  enum class ReplyBody { None, Streaming, Deferred, Ended, Cut, Sent };
  // While the reply has bytes (or its end) that its client has not taken: since when the client
  // has taken none of them (its flow-control window shut), and what it has taken since the
  // reply went from nothing pending to pending, for the rule that ends stalled replies first.
  struct Unread {
    ServerClock::time_point since;
    Progress taken;
  };

  int32_t id = 0;
  std::string method, path;
  std::optional<std::string> authority;
  HeaderMap headers;
  std::optional<std::string> refusal;  // why a loopback listener refuses the request
  size_t head_bytes = 0;               // what its decoded fields take (head_bytes())
  RequestAdmission admission;  // its head's fields and its body, in the process's request budget
  size_t buffered = 0;         // body bytes counted in the connection's buffered total
  size_t owed = 0;             // received bytes whose stream window has not been given back
  Oversize oversize = Oversize::None;  // HeaderList: nothing of its headers is kept
  // Reply body.
  ReplyBody reply = ReplyBody::None;
  std::string out;
  size_t out_pos = 0;
  // Its upstream waits for room in the reply budget. Apart from `reply`, which is the client's
  // side: a reply waits for the budget whether nghttp2 has bytes of it to send or not.
  bool budget_wait = false;
  std::optional<Unread> unread;
  std::shared_ptr<BodyStream> stream;
  std::unique_ptr<BodySink> sink;
  std::function<void()> gone_cb;

  Stage stage() const { return stage_; }
  // The one way its stage changes, only ever forward: Receiving to Dispatched, either to
  // Answered, any to Closed. Any other move (back, or to where it is) is ignored and reported
  // false, which the callers rely on: a stream is dispatched once, answered once, and nothing
  // follows its close.
  bool move_to(Stage next) {
    const bool allowed = next == Stage::Dispatched ? stage_ == Stage::Receiving
                         : next == Stage::Answered
                             ? stage_ == Stage::Receiving || stage_ == Stage::Dispatched
                         : next == Stage::Closed ? stage_ != Stage::Closed
                                                 : false;
    if (allowed) stage_ = next;
    return allowed;
  }
  bool closed() const { return stage_ == Stage::Closed; }
  // What its refusals are judged on (first_refusal), as far as it has arrived.
  RequestFacts facts() const {
    RequestFacts f;
    f.header_list_over = oversize == Oversize::HeaderList;
    f.foreign_host = refusal ? &*refusal : nullptr;
    f.route = route_of(method, path);
    f.body_over_limit = oversize == Oversize::Body;
    return f;
  }
  // Reply bytes the client has yet to be given.
  bool reply_pending() const {
    if (closed()) return false;
    if (reply == ReplyBody::Ended || reply == ReplyBody::Cut) return true;
    return (reply == ReplyBody::Streaming || reply == ReplyBody::Deferred) && out.size() > out_pos;
  }

 private:
  Stage stage_ = Stage::Receiving;
};

}  // namespace qv::pep
