// The admission of whole requests to the whole requests' share and the large place, and the
// room where they wait for it (see kWholeShareDivisor).
#include "pep/limits/request_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv::pep {

RequestBudget::WholeTicket RequestBudget::Lane::pop() {
  const uint64_t key = turns.front();
  turns.pop_front();
  auto it = calls.find(key);
  WholeTicket w = std::move(it->second.front());
  it->second.pop_front();
  // Its connection's next call waits for the other connections' turns.
  if (it->second.empty()) {
    calls.erase(it);
  } else {
    turns.push_back(key);
  }
  return w;
}

void RequestBudget::Lane::push(WholeTicket w) {
  auto [it, fresh] = calls.try_emplace(w->key);
  if (fresh) turns.push_back(w->key);
  it->second.push_back(std::move(w));
}

void RequestBudget::Lane::remove(const WholeTicket& w) {
  auto it = calls.find(w->key);
  if (it == calls.end()) return;
  auto& queue = it->second;
  queue.erase(std::remove(queue.begin(), queue.end(), w), queue.end());
  if (queue.empty()) {
    calls.erase(it);
    turns.erase(std::remove(turns.begin(), turns.end(), w->key), turns.end());
  }
}

void RequestBudget::unlist(const WholeTicket& w) {
  (w->light ? light_ : heavy_).remove(w);
  forget(w);
}

void RequestBudget::forget(const WholeTicket& w) {
  w->waiting = false;
  --waiting_;
  waiting_bodies_ -= w->body;
  if (auto it = waiting_per_key_.find(w->key); it != waiting_per_key_.end() && --it->second == 0) {
    waiting_per_key_.erase(it);
  }
}

bool RequestBudget::may_build_whole(WholeBuild& build, size_t projected) {
  // In the large place a tree grows as it will, but never past the whole budget: no wait
  // could make room for it.
  if (build.large_) return projected <= limit_;
  std::lock_guard lock(whole_mutex_);
  const size_t others = share_used() - build.projected_;
  const bool light = projected <= light_whole();
  // A fresh tree does not take room that calls of its weight wait for.
  if (!build.dispatched_ && !(light ? light_ : heavy_).empty()) return false;
  if (others + projected <= (light ? whole_share() : heavy_share())) {
    building_ = building_ - build.projected_ + projected;
    build.projected_ = projected;
    publish_whole();
    return true;
  }
  if (!light && large_ == Large::Free && (build.dispatched_ || heavy_.empty())) {
    // It grows in the large place from now on, and its room in the share goes back.
    large_ = Large::Building;
    build.large_ = true;
    building_ -= build.projected_;
    build.projected_ = 0;
    publish_whole();
    return projected <= limit_;
  }
  return false;
}

RequestBudget::WholeShare RequestBudget::admit_whole(WholeBuild& build, size_t bytes) {
  if (!build) return WholeShare();
  // What it holds now that it is whole may pass what it was last asked at: as if it grew to it.
  if (!may_build_whole(build, bytes)) {
    build.reset();
    return WholeShare();
  }
  // It asks for room as a whole body, judged before it is counted as admitted, which would
  // otherwise hide its own excess from the judging.
  if (!make_room_for_whole_body()) {
    build.reset();
    return WholeShare();
  }
  std::unique_lock lock(whole_mutex_);
  const bool large = build.large_;
  if (large) {
    large_ = Large::Held;
    large_bytes_ = bytes;
  } else {
    building_ -= build.projected_;
    admitted_ += bytes;
  }
  if (build.turn_) heavy_turn_ = false;
  publish_whole();
  build.budget_ = nullptr;
  lock.unlock();
  // The heavy turn it had goes to the next heavy call, which may fit beside it.
  if (build.turn_) serve_waiting();
  return WholeShare(this, bytes, large);
}

void RequestBudget::leave_build(WholeBuild& build) {
  {
    std::lock_guard lock(whole_mutex_);
    if (build.large_) {
      large_ = Large::Free;
      large_bytes_ = 0;
    } else {
      building_ -= build.projected_;
    }
    if (build.turn_) heavy_turn_ = false;
    publish_whole();
  }
  serve_waiting();
}

void RequestBudget::leave_whole(size_t bytes, bool large) {
  {
    std::lock_guard lock(whole_mutex_);
    if (large) {
      large_ = Large::Free;
      large_bytes_ = 0;
    } else {
      admitted_ -= bytes;
    }
    publish_whole();
  }
  serve_waiting();
}

void RequestBudget::serve_waiting() {
  std::vector<std::pair<WholeTicket, WholeBuild>> starting;
  {
    std::lock_guard lock(whole_mutex_);
    auto dispatch = [&](bool large, bool turn) {
      WholeTicket w = (turn ? heavy_ : light_).pop();
      forget(w);
      WholeBuild build(this);
      build.dispatched_ = true;
      build.turn_ = turn;
      if (large) {
        large_ = Large::Building;
        build.large_ = true;
      } else {
        // Its room is taken now, so that no fresh tree takes it first.
        build.projected_ = w->needs;
        building_ += w->needs;
      }
      starting.emplace_back(std::move(w), std::move(build));
    };
    while (!light_.empty() && share_used() + light_.next()->needs <= whole_share()) {
      dispatch(false, false);
    }
    if (!heavy_turn_ && !heavy_.empty()) {
      if (share_used() + heavy_.next()->needs <= heavy_share()) {
        heavy_turn_ = true;
        dispatch(false, true);
      } else if (large_ == Large::Free) {
        heavy_turn_ = true;
        dispatch(true, true);
      }
    }
    publish_whole();
  }
  for (auto& [w, build] : starting) {
    auto start = std::move(w->start);
    w->evicted = nullptr;
    start(std::move(build));
  }
}

RequestBudget::WholeTicket RequestBudget::wait_whole(uint64_t key, size_t needs, size_t body,
                                                     std::function<void(WholeBuild)> start,
                                                     std::function<void()> evicted) {
  auto w = std::make_shared<WholeWaiter>();
  w->key = key;
  w->needs = needs;
  w->body = body;
  w->light = needs <= light_whole();
  w->start = std::move(start);
  w->evicted = std::move(evicted);
  std::vector<WholeTicket> gone;
  {
    std::lock_guard lock(whole_mutex_);
    const size_t body_limit = limit_ / kWholeWaitDivisor;
    // An empty room takes any one body, however large.
    auto full = [&] {
      return waiting_ + 1 > pool_limit_ || (waiting_ > 0 && waiting_bodies_ + body > body_limit);
    };
    const size_t mine = waiting_per_key_.count(key) ? waiting_per_key_.at(key) : 0;
    while (full()) {
      // The connection with the most calls waiting gives way to one with fewer, its newest
      // call first: many streams wait behind themselves, not in front of other connections.
      auto most = std::max_element(waiting_per_key_.begin(), waiting_per_key_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most == waiting_per_key_.end() || most->second <= mine + 1) return nullptr;
      const uint64_t victim = most->first;
      WholeTicket newest;
      for (Lane* lane : {&heavy_, &light_}) {
        if (auto it = lane->calls.find(victim); it != lane->calls.end() && !it->second.empty()) {
          newest = it->second.back();
          break;
        }
      }
      unlist(newest);
      gone.push_back(std::move(newest));
    }
    ++waiting_;
    waiting_bodies_ += body;
    ++waiting_per_key_[key];
    (w->light ? light_ : heavy_).push(w);
  }
  for (const WholeTicket& g : gone) {
    auto evict = std::move(g->evicted);
    g->start = nullptr;
    if (evict) evict();
  }
  serve_waiting();
  return w;
}

bool RequestBudget::cancel_wait(const WholeTicket& ticket) {
  if (!ticket) return false;
  std::function<void(WholeBuild)> start;
  std::function<void()> evicted;
  {
    std::lock_guard lock(whole_mutex_);
    if (!ticket->waiting) return false;
    unlist(ticket);
    // Released outside the lock: they may hold the call's body.
    start = std::move(ticket->start);
    evicted = std::move(ticket->evicted);
  }
  return true;
}

size_t RequestBudget::whole_waiting() const {
  std::lock_guard lock(whole_mutex_);
  return waiting_;
}

}  // namespace qv::pep
