#include "pep/server/reply_account.h"

#include "base/log.h"
#include "pep/limits/memory_trim.h"
#include "pep/server/server_core.h"

namespace qv::pep {

namespace {
// How often a connection whose replies wait for the budget asks again that stalled replies be
// ended, and looks again whether there is room.
constexpr ServerClock::duration kPressAgain = std::chrono::seconds(1);
}  // namespace

ReplyAccount::~ReplyAccount() {
  if (enlisted_) budget().leave(this);
}

void ReplyAccount::take(size_t n) {
  if (n == 0) return;
  lease_.take(n);
  if (!enlisted_) enlist();
}

void ReplyAccount::enlist() {
  enlisted_ = true;
  budget().enlist(this, life_, loop_);
}

void ReplyAccount::drop(size_t n) {
  if (n == 0) return;
  lease_.give(n);
  // Unread replies let go of together, as a closing connection does, are given back to the
  // system as large request bodies are.
  request_bytes_released(n);
}

void ReplyAccount::wait() {
  if (stopped_) return;
  waiting_ = true;
  if (!enlisted_) enlist();
  budget().wait(this, life_, loop_);
  arm(ServerClock::now() + kPressAgain);
}

bool ReplyAccount::shedding() {
  armed_ = false;
  if (stopped_) return false;
  return budget().pressed() || budget().full();
}

void ReplyAccount::shed(size_t replies, size_t bytes, ServerClock::time_point next) {
  if (replies > 0) {
    QV_LOG(log::Level::Warn, kServerTarget,
           {"message", log::DebugText{"reply memory limit reached: unread replies reset"}},
           {"streams", static_cast<uint64_t>(replies)}, {"bytes", static_cast<uint64_t>(bytes)});
  }
  if (waiting_) next = std::min(next, ServerClock::now() + kPressAgain);
  if (next != ServerClock::time_point::max()) arm(next);
}

void ReplyAccount::stop() {
  stopped_ = true;
  waiting_ = false;
  if (timer_) timer_->cancel();
}

void ReplyAccount::shed_stalled() {
  if (!stopped_) owner_.shed_stalled();
}

void ReplyAccount::budget_room() {
  if (stopped_ || !waiting_) return;
  waiting_ = false;
  owner_.budget_room();
}

void ReplyAccount::arm(ServerClock::time_point at) {
  if (stopped_ || (armed_ && armed_at_ <= at)) return;
  if (!timer_) timer_ = std::make_unique<ServerTimer>(loop_.get_executor());
  armed_ = true;
  armed_at_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this, life = life_](const boost::system::error_code& ec) {
    auto alive = life.lock();
    if (ec || !alive || stopped_) return;
    armed_ = false;
    owner_.shed_stalled();
    // Still stopped by the budget: asks the others again, and looks again whether there is
    // room (a wake-up that came while the held bytes were between the bound and its eighth
    // below would otherwise wait for the next give).
    if (waiting_ && !stopped_) wait();
  });
}

}  // namespace qv::pep
