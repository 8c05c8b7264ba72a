#include "pep/limits/reply_budget.h"

#include <boost/asio/post.hpp>

namespace qv::pep {

namespace {
// How often the holders are asked to shed: each request walks every holder of the process.
constexpr ServerClock::duration kPressInterval = std::chrono::milliseconds(100);
}  // namespace

ReplyBudget& ReplyBudget::process() {
  static ReplyBudget* budget = new ReplyBudget();  // never destroyed: holders outlive statics
  return *budget;
}

void ReplyBudget::give(size_t n) {
  const size_t before = held_.fetch_sub(n, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  const size_t lim = limit();
  if (before - n <= lim - lim / 8) wake();
}

void ReplyBudget::wake() {
  std::unordered_map<ReplyHolder*, Entry> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    waiting_.store(0, std::memory_order_relaxed);
  }
  for (auto& [holder, e] : woken) {
    boost::asio::post(*e.loop, [h = holder, life = std::move(e.life)] {
      if (auto alive = life.lock()) h->budget_room();
    });
  }
}

void ReplyBudget::wait(ReplyHolder* holder, std::weak_ptr<void> life,
                       boost::asio::io_context& loop) {
  {
    std::lock_guard lock(mutex_);
    waiters_.insert_or_assign(holder, Entry{std::move(life), &loop});
    waiting_.store(waiters_.size(), std::memory_order_relaxed);
  }
  // Room may have come between the holder's look and its wait.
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
  for (auto& [holder, e] : asked) {
    boost::asio::post(*e.loop, [h = holder, life = std::move(e.life)] {
      if (auto alive = life.lock()) h->shed_stalled();
    });
  }
}

void ReplyBudget::enlist(ReplyHolder* holder, std::weak_ptr<void> life,
                         boost::asio::io_context& loop) {
  std::lock_guard lock(mutex_);
  holders_.insert_or_assign(holder, Entry{std::move(life), &loop});
}

void ReplyBudget::leave(ReplyHolder* holder) {
  std::lock_guard lock(mutex_);
  holders_.erase(holder);
  if (waiters_.erase(holder) > 0) waiting_.store(waiters_.size(), std::memory_order_relaxed);
}

}  // namespace qv::pep
