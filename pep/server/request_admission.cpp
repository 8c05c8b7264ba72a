#include "pep/server/request_admission.h"

#include "pep/server/read_buffer.h"

#include <algorithm>
#include <utility>

namespace qv::pep {

namespace {
// The budget is cut in this many parts, the last of which is kept for bodies (see
// request_admission.h).
constexpr size_t kBodyReserveParts = 8;
}  // namespace

size_t head_bytes(const HeaderMap& headers, size_t line) {
  size_t n = line;
  for (const auto& [name, value] : headers.entries()) n += name.size() + value.size() + 32;
  return n;
}

void RequestAdmission::take(RequestAdmission&& o) noexcept {
  budget_ = std::exchange(o.budget_, nullptr);
  holder_ = std::exchange(o.holder_, nullptr);
  key_ = o.key_;
  lease_ = std::move(o.lease_);
  watch_ = std::move(o.watch_);
  body_ = std::move(o.body_);
  shape_ = std::exchange(o.shape_, BodyShape{});
  head_ = std::exchange(o.head_, 0);
  head_arrived_ = std::exchange(o.head_arrived_, 0);
  unwatched_ = std::exchange(o.unwatched_, 0);
  body_began_ = std::exchange(o.body_began_, std::nullopt);
  grown_ = std::exchange(o.grown_, 0);
  head_whole_ = std::exchange(o.head_whole_, false);
  waited_ = std::exchange(o.waited_, false);
}

void RequestAdmission::head(size_t held, size_t arrived, bool whole) {
  head_ = held;
  head_whole_ = whole;
  const size_t fresh = arrived > head_arrived_ ? arrived - head_arrived_ : 0;
  head_arrived_ = std::max(head_arrived_, arrived);
  // None of a head's bytes are its body's: a head that has waited the stall rule's window has
  // made no progress, however it trickles.
  count(fresh, 0);
}

void RequestAdmission::append(std::string_view data, size_t expected) {
  if (!body_began_ && !data.empty()) body_began_ = ServerClock::now();
  append_arrived(body_, data, expected);
  // Only a watched body is ever weighed: one that comes whole in one read is never counted.
  if (watch_.active()) shape_.add(data);
  count(data.size(), data.size());
}

// What it takes now, in the budget and as the stall rule sees it: `arrived` bytes have come,
// `progress` of them its body's.
void RequestAdmission::count(size_t arrived, size_t progress) {
  if (!budget_) return;
  lease_.hold(head_ + (body_.empty() ? 0 : body_.capacity()));
  grown_ += arrived;
  if (watch_.active()) {
    watch_.arrived(progress, lease_.bytes());
    if (progress > 0) watch_.shaped(shape_.weight());
  } else {
    unwatched_ += progress;
  }
}

bool RequestAdmission::wait(bool one_of_many) {
  if (!budget_) return true;
  if (head_whole_ ? !body_.empty() : head_ > 0) waited_ = true;
  // A whole head waiting for its body beside another on its connection is judged once, when it
  // first waits, and only against the heads' share (request_admission.h). What it grew by is
  // spent on that one judgment, whether or not it is one of many.
  if (head_whole_ && !waited_) {
    const bool grew = std::exchange(grown_, 0) > 0;
    if (grew && one_of_many && past_heads_share()) {
      drop();
      return false;
    }
  }
  if (lease_.bytes() > 0 && !watch_.active()) {
    // From now on the budget may end it: it waits for its client holding bytes.
    watch_ = BodyWatch(
        budget_->shared_from_this(),
        [life = holder_->request_life(), loop = holder_->request_loop(), holder = holder_,
         key = key_] {
          loop->post([life, holder, key] {
            if (auto alive = life.lock()) holder->end_stalled_request(key);
          });
        },
        std::exchange(unwatched_, 0), lease_.bytes(), body_began_);
    shape_.add(body_);  // what came before the watch
    watch_.shaped(shape_.weight());
  }
  return judge();
}

bool RequestAdmission::judge() {
  // What came before it had to wait is judged with the first read that leaves it short.
  if (!waited_) return true;
  const bool grew = std::exchange(grown_, 0) > 0;
  return !grew || room();
}

bool RequestAdmission::ask() {
  // It has shown no pace: judged as its body could be at its first read, which is when it
  // takes room from bodies slower than it.
  if (!budget_ || !lease_.over() || budget_->make_room_to_ask(&watch_, kThreadReadBuffer)) {
    return true;
  }
  drop();
  return false;
}

// The one place a request still arriving asks the budget for room (ask() above asks for a first
// read before its client is asked for the body): when it is spent, stalled or slow requests
// give way, and if none can, this one is refused. A head still arriving is refused past its
// share without asking: the rest is the bodies'.
// Beside it only a request that has come whole takes room, from the MCP route off the loop: its
// parsed tree (RequestBudget::make_room_for_whole_body, or admit_whole for a tools/call, which
// waits for the engine in the whole requests' share). The tree is built only once its body is
// whole, so it cannot be asked for here, and it waits on no client, so it is let take room from
// bodies still arriving. The engine's copy of a call and a tree parsed on the loop are counted
// but never ask. Bytes an HTTP/1.1 client sends ahead are not read until their request begins:
// nothing takes budget for them.
bool RequestAdmission::room() {
  const bool head_past_share = !head_whole_ && past_heads_share();
  if (!head_past_share && (!lease_.over() || budget_->make_room(&watch_))) return true;
  drop();
  return false;
}

bool RequestAdmission::past_heads_share() const {
  return budget_->held() > budget_->limit() - budget_->limit() / kBodyReserveParts;
}

std::shared_ptr<const std::string> RequestAdmission::hand_off() {
  std::shared_ptr<const std::string> body;
  if (body_.size() > kSmallRequestBody) {
    lease_.hold(body_.capacity());
    body = held_body(std::move(body_), std::move(lease_));
  } else {
    body = std::make_shared<const std::string>(std::move(body_));
  }
  drop();
  return body;
}

void RequestAdmission::drop() {
  std::string().swap(body_);
  shape_ = BodyShape{};
  // The bytes and the watch go in one step: the budget never counts them gone while they are
  // still promised back.
  watch_.release(lease_);
  budget_ = nullptr;  // nothing more is counted: a refused request is not read on
  head_ = 0;
  grown_ = 0;
  unwatched_ = 0;
  waited_ = false;
}

}  // namespace qv::pep
