#pragma once
// One request's bytes in the request budget, on either protocol: its head while it arrives,
// then its body, counted in one lease at what they really take; the budget's stall rule
// watching them once they wait for their client; the judgment that refuses them when they grow
// while the budget is spent; and the body's hand-off to the handler. The connections only say
// what a refusal, or the end of a stalled request, looks like on their protocol.
//
// Which bodies are never refused, and when the others are judged, is the budget's rule
// (kDefaultRequestBudget). A head is held to it as a body that has not yet begun: one that has
// to wait for more bytes holding some is counted (HTTP/1.1: the read buffer it arrives in; h2:
// its decoded fields, and what the library holds for its block while the block arrives),
// watched and judged as such a body is. Once either part of a request has waited holding bytes,
// the request is judged whenever it grows. A whole head waiting for its body is counted and
// watched (it gives way when it stalls) but not judged, so that a body sent apart from its head
// is treated as one sent with it; that holds for one such head on a connection at a time, as
// HTTP/1.1 has. On h2 the others are judged once, when they first wait, against the heads' share
// (below): a whole h2 head is decoded at up to 64 KiB from a few bytes that name a table entry
// again and again, 128 of them on a connection, so unjudged they would hold memory past the
// budget for next to nothing sent.
//
// The last eighth of the budget is kept for bodies: a head that has to wait while the budget
// holds more than the rest is refused, whatever could give way. A request is judged for its
// pace only once it has waited the stall window, so without that reserve a flood of heads, each
// cheap to send and of no use without its body, would fill the budget and refuse every body that
// has to wait during that window; a client that sends its head in one piece, one request at a
// time, never meets it.
#include "pep/http/http_types.h"
#include "pep/limits/body_shape.h"
#include "pep/limits/loop_handle.h"
#include "pep/limits/request_budget.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::pep {

// The connection a request arrives on, as the request's admission needs it once the budget
// watches the request.
class RequestHolder {
 public:
  // The budget has taken back the bytes of request `key` (an h2 stream; 0 over HTTP/1.1), which
  // stalled or was slow while they were short: the connection ends it. Runs on its loop.
  virtual void end_stalled_request(int32_t key) = 0;
  // Its loop, as the budget's thread posts to it: closed by the server before the loop goes.
  virtual std::shared_ptr<LoopHandle> request_loop() = 0;
  // What keeps the holder alive while the budget's call is on its way.
  virtual std::weak_ptr<void> request_life() = 0;

 protected:
  ~RequestHolder() = default;
};

// What a parsed head takes: each field as its name, its value and 32 bytes (as an h2 header
// list is counted), and `line` bytes of its request line or pseudo-header fields.
size_t head_bytes(const HeaderMap& headers, size_t line);

class RequestAdmission {
 public:
  // Counts nothing: a placeholder until the request's first byte.
  RequestAdmission() = default;
  RequestAdmission(RequestBudget& budget, RequestHolder& holder, int32_t key = 0)
      : budget_(&budget),
        holder_(&holder),
        key_(key),
        lease_(budget.shared_from_this()) {}
  RequestAdmission(RequestAdmission&& o) noexcept { take(std::move(o)); }
  RequestAdmission& operator=(RequestAdmission&& o) noexcept {
    if (this != &o) {
      drop();
      take(std::move(o));
    }
    return *this;
  }
  RequestAdmission(const RequestAdmission&) = delete;
  RequestAdmission& operator=(const RequestAdmission&) = delete;
  ~RequestAdmission() { drop(); }

  // Whether it counts in a budget: made for a request, and neither handed off nor dropped.
  explicit operator bool() const { return budget_ != nullptr; }

  // The head takes `held` bytes now (HTTP/1.1: the read buffer it arrives in, then its parsed
  // fields; h2: its decoded fields, and while its block arrives what the library holds for it),
  // and `arrived` bytes of it have come in all. `whole`: it has ended.
  void head(size_t held, size_t arrived, bool whole);
  // Body bytes, appended to its buffer, which grows within `expected` (append_arrived).
  void append(std::string_view data, size_t expected);
  const std::string& body() const { return body_; }
  bool head_whole() const { return head_whole_; }

  // Each false answer means the request has been refused: its bytes are let go of, and the
  // connection answers on its protocol.
  // The end of a read that left the request short: watched from now if it holds anything, and
  // judged from now on if what is still arriving of it holds bytes. `one_of_many`: its head is
  // whole and waits for its body while another whole head of its connection does too (h2).
  [[nodiscard]] bool wait(bool one_of_many = false);
  // It may have grown (an h2 DATA frame taken whole, an HTTP/1.1 body's last read): judged if
  // it has had to wait.
  [[nodiscard]] bool judge();
  // Its client waits to be asked for a body longer than a read, which will wait holding bytes:
  // refused before it is asked for, holding nothing yet, if the budget would refuse it however
  // fast it came (RequestBudget::make_room_to_ask).
  [[nodiscard]] bool ask();

  // The budget has asked for it to end (RequestHolder::end_stalled_request follows).
  bool ended() const { return watch_.ended(); }
  // For what it would build: refused as for a spent budget, not as a slow body.
  bool ended_costly() const { return watch_.ended_costly(); }

  // The whole body, for the handler: a small one leaves the budget now, a large one stays in it
  // until its last holder lets go. The head's bytes leave with their parsed fields.
  std::shared_ptr<const std::string> hand_off();
  // Everything goes (a refusal, a stalled request, the connection's close).
  void drop();

 private:
  void take(RequestAdmission&& o) noexcept;
  void count(size_t arrived, size_t progress);
  bool room();
  // The budget holds more than heads may take (all but its last eighth).
  bool past_heads_share() const;

  RequestBudget* budget_ = nullptr;  // outlived by the budget: the lease holds it
  RequestHolder* holder_ = nullptr;
  int32_t key_ = 0;
  BudgetLease lease_;  // what the head and the body take
  BodyWatch watch_;    // the same bytes, as the budget's stall rule sees them
  std::string body_;
  BodyShape shape_;  // what the body would build, as far as it has come once watched
  size_t head_ = 0;          // what the head takes
  size_t head_arrived_ = 0;  // bytes of the head received so far
  size_t unwatched_ = 0;     // body bytes received before the watch began
  // When its body's first byte came: its pace as an asker is shown from here (BodyWatch).
  std::optional<ServerClock::time_point> body_began_;
  size_t grown_ = 0;  // received since it was last judged
  bool head_whole_ = false;
  bool waited_ = false;  // what was still arriving has waited holding bytes: judged as it grows
};

}  // namespace qv::pep
