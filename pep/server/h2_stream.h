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
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qv::pep {

class H2Stream;
// Who may write a stream's halves: the request half its connection, the reply half the
// connection's reply flow, each of which alone derives from its writer (privately), so that no
// other class can name itself one.
class H2RequestWriter {
 protected:
  H2RequestWriter() = default;
  ~H2RequestWriter() = default;
};
class H2ReplyWriter {
 protected:
  H2ReplyWriter() = default;
  ~H2ReplyWriter() = default;
};
// A connection's open streams by id.
using H2Streams = std::unordered_map<int32_t, std::shared_ptr<H2Stream>>;

// A stream's request as it arrives: written only by its connection (H2Connection), through its
// own calls for its header fields.
struct H2Request {
  // A request over a limit is refused once it is known whole, or at once for its body.
  enum class Oversize { None, HeaderList, Body };

  std::string method, path;
  std::optional<std::string> authority;
  HeaderMap headers;
  std::optional<std::string> refusal;  // why a loopback listener refuses the request
  size_t head_bytes = 0;               // what its decoded fields take (head_bytes())
  RequestAdmission admission;  // its head's fields and its body, in the process's request budget
  size_t buffered = 0;         // body bytes counted in the connection's buffered total
  size_t owed = 0;             // received bytes whose stream window has not been given back
  Oversize oversize = Oversize::None;  // HeaderList: nothing of its headers is kept
  bool in_hand = false;  // handed on, and not answered yet (its connection counts them)

  // A field, taken in: the pseudo-header fields to their places, cookie crumbs joined, the
  // others to its headers; each counts in what its head takes.
  void take_field(std::string_view name, std::string_view value);
  // Its header list passed its bound: refused once its block has ended, with nothing of its
  // head kept meanwhile.
  void drop_head();
  // What was kept of a request that will not be handed on.
  void drop();
  // What its refusals are judged on (first_refusal), as far as it has arrived.
  RequestFacts facts() const {
    RequestFacts f;
    f.header_list_over = oversize == Oversize::HeaderList;
    f.foreign_host = refusal ? &*refusal : nullptr;
    f.route = route_of(method, path);
    f.body_over_limit = oversize == Oversize::Body;
    return f;
  }
};

// A stream's reply as it goes out: written only by the connection's reply flow (H2ReplyFlow),
// which counts every byte of it in the reply budget; the others read it.
struct H2Reply {
  // Its body: none (no body, or not answered yet); streaming from the upstream, which may
  // leave nghttp2 with nothing to send for now (deferred, until more comes); whole in `out`,
  // the rest to send; cut short by the upstream, what `out` holds to send before the stream is
  // reset; sent to its end.
  enum class Body { None, Streaming, Deferred, Ended, Cut, Sent };
  // While the reply has bytes (or its end) that its client has not taken: since when the client
  // has taken none of them (its flow-control window shut), and what it has taken since the
  // reply went from nothing pending to pending, for the rule that ends stalled replies first.
  struct Unread {
    ServerClock::time_point since;
    Progress taken;
  };

  Body body = Body::None;
  std::string out;
  size_t out_pos = 0;
  // Its upstream waits for room in the reply budget. Apart from `body`, which is the client's
  // side: a reply waits for the budget whether nghttp2 has bytes of it to send or not.
  bool budget_wait = false;
  std::optional<Unread> unread;
  std::shared_ptr<BodyStream> stream;
  std::unique_ptr<BodySink> sink;

  size_t held() const { return out.size() - out_pos; }
};

// One stream of an h2c connection: its request, written by the connection, and its reply,
// written by the reply flow; each half is reached for writing only by its writer.
class H2Stream {
 public:
  // Its request arriving; handed on (to the handler, or answered at once); answered; closed
  // (reset, finished, or its connection gone), which may come at any stage.
  enum class Stage { Receiving, Dispatched, Answered, Closed };
  using Oversize = H2Request::Oversize;
  using ReplyBody = H2Reply::Body;

  explicit H2Stream(int32_t stream_id = 0) : id(stream_id) {}
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  const int32_t id;

  const H2Request& request() const { return request_; }
  const H2Reply& reply() const { return reply_; }
  H2Request& request(const H2RequestWriter&) { return request_; }
  H2Reply& reply(const H2ReplyWriter&) { return reply_; }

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
  // Reply bytes the client has yet to be given.
  bool reply_pending() const {
    if (closed()) return false;
    if (reply_.body == ReplyBody::Ended || reply_.body == ReplyBody::Cut) return true;
    return (reply_.body == ReplyBody::Streaming || reply_.body == ReplyBody::Deferred) &&
           reply_.held() > 0;
  }
  // What runs once if the stream closes before it is answered; ignored once it has closed.
  void on_gone(std::function<void()> f) {
    if (!closed()) gone_ = std::move(f);
  }
  // What was to run on its close, taken: it runs at most once.
  std::function<void()> take_gone() { return std::exchange(gone_, nullptr); }

 private:
  H2Request request_;
  H2Reply reply_;
  std::function<void()> gone_;
  Stage stage_ = Stage::Receiving;
};

}  // namespace qv::pep
