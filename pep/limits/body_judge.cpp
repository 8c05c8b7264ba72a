// Who gives way to whom while the request budget is spent (see kStallBytes), and the bodies it
// judges.
#include "pep/limits/body_judge.h"

#include "base/log.h"
#include "pep/http/log_target.h"
#include "pep/limits/memory_trim.h"
#include "pep/limits/request_budget.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace qv::pep {

namespace budget {

size_t BodyJudge::watched() const {
  std::lock_guard lock(watch_mutex_);
  return watched_.size();
}

void BodyJudge::watch(Watched* w) {
  std::lock_guard lock(watch_mutex_);
  watched_.insert(w);
}

void BodyJudge::set_weight(Watched* w, uint32_t weight) {
  w->weight.store(weight, std::memory_order_relaxed);
  const bool costly = weight > kCostlyWeight;
  if (costly == w->costly) return;
  w->costly = costly;
  if (costly) {
    costly_.fetch_add(1, std::memory_order_relaxed);
  } else {
    costly_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void BodyJudge::unwatch(Watched* w, size_t let_go) {
  set_weight(w, 1);
  std::lock_guard lock(watch_mutex_);
  counter_.let_go(let_go);
  watched_.erase(w);
  if (w->ended.load(std::memory_order_relaxed)) {
    // After the bytes it lets go of: see Counter::over().
    counter_.promise_kept(w->promised);
  }
}

bool BodyJudge::make_room(const BodyWatch* asking) {
  if (!counter_.over()) return true;
  const ServerClock::time_point now = ServerClock::now();
  const Watched* self = asking != nullptr ? asking->w_.get() : nullptr;
  return give_way(self, self != nullptr ? self->pace(now) : 0, now);
}

bool BodyJudge::make_room_for_whole_body() {
  if (!counter_.over()) return true;
  return give_way(nullptr, std::numeric_limits<uint64_t>::max(), ServerClock::now());
}

bool BodyJudge::make_room_to_ask(const BodyWatch* asking, size_t first_read) {
  if (!counter_.over()) return true;
  // The most a first read can show (see kStallBytes): all of it at once, over kPaceFloor.
  const auto pace = static_cast<uint64_t>(static_cast<double>(first_read) *
                                          static_cast<double>(kStallWindow.count()) /
                                          static_cast<double>(kPaceFloor.count()));
  return give_way(asking != nullptr ? asking->w_.get() : nullptr, pace, ServerClock::now(), false);
}

bool BodyJudge::give_way(const Watched* self, uint64_t pace, ServerClock::time_point now,
                         bool end_slower) {
  using rep = ServerClock::rep;
  constexpr uint64_t kPaceMask = (uint64_t{1} << kRefusedPaceBits) - 1;
  const auto now_ms = static_cast<uint64_t>(now.time_since_epoch() / std::chrono::milliseconds(1));
  // What the asker builds per byte, when costlier bodies give way to it; 0: none do.
  const uint32_t asker_weight =
      end_slower && self != nullptr && self->body_began && pace >= kStallBytes
          ? self->weight.load(std::memory_order_relaxed)
          : 0;
  auto costlier_than_asker = [&](uint32_t weight) {
    return asker_weight > 0 && weight > kCostlyWeight && weight / kCostlierFactor >= asker_weight;
  };
  if (const uint64_t refused = refused_.load(std::memory_order_relaxed);
      (asker_weight == 0 || costly_.load(std::memory_order_relaxed) == 0) &&
      now_ms < refused >> kRefusedPaceBits && pace <= (refused & kPaceMask) << 10) {
    return false;
  }
  size_t count = 0, slower_count = 0, costly_count = 0, freed = 0;
  bool within = false;
  // Without end_slower: the slower hold enough to make room, though none was ended.
  bool room_among_slower = false;
  {
    // Ended bodies let go of their bytes and their promise under this lock (BodyWatch::release),
    // so that what is judged here is never a body half let go.
    std::lock_guard lock(watch_mutex_);
    const rep judged_before = (now - kStallWindow).time_since_epoch().count();
    // Each body as it stood when it was looked at: its own thread goes on writing it while it
    // is judged, and an order taken from values that change under std::sort is no order.
    struct Judged {
      Watched* w;
      size_t held;
      rep stall_since;
      double per_held;  // bytes of the last window for each byte held
    };
    std::vector<Judged> stalled, slower, costlier;
    // For a refusal: until when no body that could give way can appear (a young one comes of
    // age, one stalls, a window loses its oldest bytes), and the least pace of those that are
    // judged and keep theirs. A stalled body that could not give way now (the asker, or one that
    // holds nothing yet) could for the next: nothing is remembered then.
    rep settled_until = RecentBytes::slot_end(now, kStallWindow).time_since_epoch().count();
    uint64_t least_kept = std::numeric_limits<uint64_t>::max();
    bool stalled_kept = false;
    for (Watched* w : watched_) {
      if (w->ended.load(std::memory_order_relaxed)) continue;
      if (const uint32_t weight = w->weight.load(std::memory_order_relaxed);
          w != self && costlier_than_asker(weight)) {
        const size_t held = w->held.load(std::memory_order_relaxed);
        if (held > 0) {
          // Ordered by what it would build: its weight for each byte it holds.
          costlier.push_back(Judged{w, held, 0, static_cast<double>(weight) * held});
          continue;
        }
      }
      const rep watched_at = w->watched_at.time_since_epoch().count();
      if (watched_at > judged_before) {  // too young to judge
        settled_until = std::min(settled_until, watched_at + kStallWindow.count());
        continue;
      }
      Judged j{w, w->held.load(std::memory_order_relaxed),
               w->stall_since.load(std::memory_order_relaxed), 0};
      const bool keeps = w == self || j.held == 0;  // the asker, or one with nothing to give
      if (j.stall_since <= judged_before) {
        if (keeps) {
          stalled_kept = true;
        } else {
          stalled.push_back(j);
        }
        continue;
      }
      settled_until = std::min(settled_until, j.stall_since + kStallWindow.count());
      const uint64_t recent = w->recent.within(now);
      least_kept = std::min(least_kept, recent);
      if (keeps || recent >= pace) continue;
      j.per_held = static_cast<double>(recent) / static_cast<double>(j.held);
      slower.push_back(j);
    }
    std::sort(stalled.begin(), stalled.end(),
              [](const Judged& a, const Judged& b) { return a.stall_since < b.stall_since; });
    std::sort(slower.begin(), slower.end(), [](const Judged& a, const Judged& b) {
      return a.per_held != b.per_held ? a.per_held < b.per_held : a.held > b.held;
    });
    auto end = [&](const Judged& j) {
      // What it held when judged: the bytes it counts on giving back.
      j.w->promised = j.held;
      j.w->ended.store(true, std::memory_order_relaxed);
      counter_.promise_back(j.held);
      freed += j.held;
      ++count;
      j.w->end();
    };
    for (const Judged& j : stalled) {
      if (!counter_.over()) break;
      end(j);
    }
    std::sort(costlier.begin(), costlier.end(),
              [](const Judged& a, const Judged& b) { return a.per_held > b.per_held; });
    for (const Judged& j : costlier) {
      if (!counter_.over()) break;
      j.w->ended_costly.store(true, std::memory_order_relaxed);
      end(j);
      ++costly_count;
    }
    if (end_slower) {
      for (const Judged& j : slower) {
        if (!counter_.over()) break;
        end(j);
        ++slower_count;
      }
    } else if (counter_.over()) {
      size_t could = 0;
      for (const Judged& j : slower) could += j.held;
      // As over() reads them: the promises first.
      const size_t returning = counter_.returning();
      room_among_slower = counter_.held() <= counter_.limit() + returning + could;
    }
    within = !counter_.over();
    if (!within && !room_among_slower) {
      // Every body that could give way has: until `settled_until` one could only come by a
      // body's window falling below `least_kept`, which it does not within a slot.
      const auto until_ms = static_cast<uint64_t>(ServerClock::duration(settled_until) /
                                                  std::chrono::milliseconds(1));
      refused_.store(
          stalled_kept ? 0 : until_ms << kRefusedPaceBits | std::min(least_kept >> 10, kPaceMask),
          std::memory_order_relaxed);
    }
  }
  if (count > 0) warn_ended(count, slower_count, costly_count, freed);
  return within || room_among_slower;
}

// A flood of judgings gives one warning per interval, with what was ended since the last (as the
// upstream's limit warns of its refusals).
void BodyJudge::warn_ended(size_t bodies, size_t slow, size_t costly, size_t freed) {
  unwarned_bodies_.fetch_add(bodies, std::memory_order_relaxed);
  unwarned_slow_.fetch_add(slow, std::memory_order_relaxed);
  unwarned_costly_.fetch_add(costly, std::memory_order_relaxed);
  unwarned_bytes_.fetch_add(freed, std::memory_order_relaxed);
  if (!warning_.due(kWarningInterval)) return;
  QV_LOG(log::Level::Warn, kServerTarget,
         {"message", log::DebugText{"stalled, slow or costly request bodies ended to free request memory"}},
         {"event_category", "network"},
         {"bodies", unwarned_bodies_.exchange(0, std::memory_order_relaxed)},
         {"slow", unwarned_slow_.exchange(0, std::memory_order_relaxed)},
         {"costly", unwarned_costly_.exchange(0, std::memory_order_relaxed)},
         {"bytes_freed", unwarned_bytes_.exchange(0, std::memory_order_relaxed)});
}

void BodyJudge::Watched::publish() {
  stall_since.store(progress.since(kStallBytes).time_since_epoch().count(),
                    std::memory_order_relaxed);
}

uint64_t BodyJudge::Watched::pace(ServerClock::time_point now) const {
  if (!body_began) return 0;
  // Its window holds only what came while it was watched: a body is watched by the end of the
  // read that brought its first byte, at the latest.
  if (now - std::max(began, watched_at) >= kStallWindow) return recent.within(now);
  const ServerClock::duration took = std::max(now - began, kPaceFloor);
  return static_cast<uint64_t>(static_cast<double>(shown.load(std::memory_order_relaxed)) *
                               static_cast<double>(kStallWindow.count()) /
                               static_cast<double>(took.count()));
}

}  // namespace budget

BodyWatch::BodyWatch(std::shared_ptr<RequestBudget> budget, std::function<void()> end,
                     size_t arrived, size_t held, std::optional<ServerClock::time_point> began)
    : budget_(std::move(budget)), w_(std::make_unique<budget::BodyJudge::Watched>()) {
  const ServerClock::time_point now = ServerClock::now();
  w_->end = std::move(end);
  w_->held.store(held, std::memory_order_relaxed);
  w_->shown.store(arrived, std::memory_order_relaxed);
  if (arrived > 0) {
    w_->began = std::min(began.value_or(now), now);
    w_->body_began = true;
  }
  w_->watched_at = now;
  if (arrived > 0) budget_->judge().received(arrived);
  // Judged from now: what arrived before it had to wait shows nothing of its client's pace
  // since (it counts only in the pace it shows as an asker until then).
  w_->progress.restart(now);
  w_->publish();
  budget_->judge().watch(w_.get());
}

void BodyWatch::arrived(size_t n, size_t held) {
  if (!w_) return;
  w_->held.store(held, std::memory_order_relaxed);
  if (n == 0) return;
  budget_->judge().received(n);
  const ServerClock::time_point now = ServerClock::now();
  if (!w_->body_began) {
    w_->began = now;
    w_->body_began = true;
  }
  w_->shown.store(w_->shown.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  w_->recent.add(n, now);
  w_->progress.add(n, now);
  w_->publish();
}

void BodyWatch::shaped(uint32_t weight) {
  if (w_) budget_->judge().set_weight(w_.get(), weight);
}

void BodyWatch::reset() {
  if (!w_) return;
  budget_->judge().unwatch(w_.get());
  w_.reset();
  budget_.reset();
}

void BodyWatch::release(BudgetLease& lease) {
  if (!w_ || lease.budget_ != budget_) {
    lease.reset();
    reset();
    return;
  }
  const size_t n = std::exchange(lease.bytes_, 0);
  budget_->judge().unwatch(w_.get(), n);
  if (n > 0) request_bytes_released(n);
  w_.reset();
  budget_.reset();
}

}  // namespace qv::pep
