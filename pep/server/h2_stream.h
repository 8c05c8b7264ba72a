#pragma once
// One stream of an h2c connection: its request as it arrives, and its reply as it goes out.
#include "pep/http/http_types.h"
#include "pep/limits/progress.h"
#include "pep/limits/server_clock.h"
#include "pep/server/body_admission.h"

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
  Stage stage = Stage::Receiving;
  std::string method, path;
  std::optional<std::string> authority;
  HeaderMap headers;
  std::optional<std::string> refusal;  // why a loopback listener refuses the request
  size_t head_bytes = 0;               // what its decoded fields take (head_bytes())
  BodyAdmission admission;  // its head's fields and its body, in the process's request budget
  size_t buffered = 0;      // body bytes counted in the connection's buffered total
  size_t owed = 0;          // received bytes whose stream window has not been given back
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

  bool closed() const { return stage == Stage::Closed; }
  // Reply bytes the client has yet to be given.
  bool reply_pending() const {
    if (closed()) return false;
    if (reply == ReplyBody::Ended || reply == ReplyBody::Cut) return true;
    return (reply == ReplyBody::Streaming || reply == ReplyBody::Deferred) && out.size() > out_pos;
  }
};

}  // namespace qv::pep
