#include "pep/server/reply_account.h"

#include "base/log.h"
#include "pep/http/log_target.h"
#include "pep/limits/memory_trim.h"

namespace qv::pep {

namespace {
// How often a connection whose replies wait for the budget asks again that stalled replies be
// ended, and looks again whether there is room.
constexpr ServerClock::duration kPressAgain = std::chrono::seconds(1);
}  // namespace

ReplyAccount::~ReplyAccount() {
  if (enlisted()) budget().leave(this);
}

void ReplyAccount::take(size_t n) {
  if (n == 0) return;
  lease_.take(n);
  if (standing_ == Standing::Apart) enlist();
}

void ReplyAccount::enlist() {
  standing_ = Standing::Holding;
  budget().enlist(this, life_, handle_);
}

void ReplyAccount::drop(size_t n) {
  if (n == 0) return;
  lease_.give(n);
  // Unread replies let go of together, as a closing connection does, are given back to the
  // system as large request bodies are.
  request_bytes_released(n);
}

void ReplyAccount::wait() {
  if (standing_ == Standing::Stopped) return;
  if (standing_ == Standing::Apart) enlist();
  standing_ = Standing::Waiting;
  budget().wait(this, life_, handle_);
  arm(ServerClock::now() + kPressAgain);
}

bool ReplyAccount::shedding() {
  armed_at_.reset();
  if (standing_ == Standing::Stopped) return false;
  return budget().pressed() || budget().full();
}

void ReplyAccount::shed(size_t replies, size_t bytes, ServerClock::time_point next) {
  if (replies > 0) {
    QV_LOG(log::Level::Warn, kServerTarget,
           {"message", log::DebugText{"reply memory limit reached: unread replies reset"}},
           {"streams", static_cast<uint64_t>(replies)}, {"bytes", static_cast<uint64_t>(bytes)});
  }
  if (standing_ == Standing::Waiting) next = std::min(next, ServerClock::now() + kPressAgain);
  if (next != ServerClock::time_point::max()) arm(next);
}

void ReplyAccount::stop() {
  // A closed connection whose object lives on (an exchange may hold it) neither presses the
  // budget as a waiter nor is asked to shed.
  if (enlisted()) budget().leave(this);
  standing_ = Standing::Stopped;
  armed_at_.reset();
  if (timer_) timer_->cancel();
}

void ReplyAccount::shed_stalled() {
  if (standing_ != Standing::Stopped) owner_.shed_stalled();
}

void ReplyAccount::budget_room() {
  if (standing_ != Standing::Waiting) return;
  standing_ = Standing::Holding;
  owner_.budget_room();
}

void ReplyAccount::arm(ServerClock::time_point at) {
  if (standing_ == Standing::Stopped || (armed_at_ && *armed_at_ <= at)) return;
  if (!timer_) timer_ = std::make_unique<ServerTimer>(loop_.get_executor());
  armed_at_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this, life = life_](const boost::system::error_code& ec) {
    auto alive = life.lock();
    if (ec || !alive || standing_ == Standing::Stopped) return;
    armed_at_.reset();
    owner_.shed_stalled();
    // Still stopped by the budget: asks the others again, and looks again whether there is
    // room (a wake-up that came while the held bytes were between the bound and its eighth
    // below would otherwise wait for the next give).
    if (standing_ == Standing::Waiting) wait();
  });
}

}  // namespace qv::pep
