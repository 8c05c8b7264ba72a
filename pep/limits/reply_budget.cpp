#include "pep/limits/reply_budget.h"

#include <algorithm>

namespace qv::pep {

namespace {
// How often the holders are asked to shed: each request walks every holder of the process.
constexpr ServerClock::duration kPressInterval = std::chrono::milliseconds(100);
}  // namespace

void append_held(std::string& out, size_t& pos, std::string_view chunk, size_t ahead) {
  if (out.size() + chunk.size() > out.capacity()) {
    const size_t need = out.size() - pos + chunk.size();
    if (need <= out.capacity()) {
      out.erase(0, pos);
    } else {
      const size_t grown = out.capacity() + out.capacity() / 4;
      std::string fresh;
      // From an empty string the capacity asked for is the capacity given.
      fresh.reserve(std::min(std::max(grown, need), std::max(need, ahead)));
      fresh.append(out, pos);
      out.swap(fresh);
    }
    pos = 0;
  }
  out.append(chunk);
}

const std::shared_ptr<ReplyBudget>& ReplyBudget::process() {
  // Never destroyed: holders outlive statics.
  static auto* budget = new std::shared_ptr<ReplyBudget>(std::make_shared<ReplyBudget>());
  return *budget;
}

ReplyRoom ReplyBudget::room(size_t pending, size_t connection_held) const {
  const size_t held = this->held();
  if (held >= limit_) return ReplyRoom::Budget;
  if (pending < kReplyReadAhead) return ReplyRoom::Read;
  const bool relaxed = held < limit_ / 2 && connection_held < kConnectionRelaxedReadAhead;
  return relaxed && pending < kRelaxedReadAhead ? ReplyRoom::Read : ReplyRoom::Client;
}

namespace {

// Calls `what` on a holder, on its loop, if it is still alive there.
template <typename Entry>
void call_on_loop(ReplyHolder* holder, Entry e, void (ReplyHolder::*what)()) {
  e.loop->post([holder, life = std::move(e.life), what] {
    if (auto alive = life.lock()) (holder->*what)();
  });
}

}  // namespace

void ReplyBudget::give(size_t n) {
  const size_t before = held_.fetch_sub(n, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  // Woken an eighth below the bound, so that the waiters do not each read one chunk and stop
  // again at every give.
  if (before - n <= limit_ - limit_ / 8) wake();
}

void ReplyBudget::wake() {
  std::unordered_map<ReplyHolder*, Entry> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    waiting_.store(0, std::memory_order_seq_cst);
  }
  for (auto& [holder, e] : woken) call_on_loop(holder, std::move(e), &ReplyHolder::budget_room);
}

void ReplyBudget::wait(ReplyHolder* holder, std::weak_ptr<void> life,
                       std::shared_ptr<LoopHandle> loop) {
  {
    std::lock_guard lock(mutex_);
    waiters_.insert_or_assign(holder, Entry{std::move(life), std::move(loop)});
    waiting_.store(waiters_.size(), std::memory_order_seq_cst);
  }
  // Room may have come between the holder's look and its wait: a give that saw no waiter
  // came before the store above, so this look sees what it gave back.
  if (!full()) {
    wake();
    return;
  }
  press();
}

void ReplyBudget::press() {
  std::vector<std::pair<ReplyHolder*, Entry>> asked;
  {
    std::lock_guard lock(mutex_);
    const auto now = ServerClock::now();
    if (now - last_press_ < kPressInterval) return;
    last_press_ = now;
    asked.assign(holders_.begin(), holders_.end());
  }
  for (auto& [holder, e] : asked) call_on_loop(holder, std::move(e), &ReplyHolder::shed_stalled);
}

void ReplyBudget::enlist(ReplyHolder* holder, std::weak_ptr<void> life,
                         std::shared_ptr<LoopHandle> loop) {
  std::lock_guard lock(mutex_);
  holders_.insert_or_assign(holder, Entry{std::move(life), std::move(loop)});
}

void ReplyBudget::leave(ReplyHolder* holder) {
  std::lock_guard lock(mutex_);
  holders_.erase(holder);
  if (waiters_.erase(holder) > 0) waiting_.store(waiters_.size(), std::memory_order_seq_cst);
}

}  // namespace qv::pep
